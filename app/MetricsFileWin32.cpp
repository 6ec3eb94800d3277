/*
 * Windows form of the write. The text goes into the temporary file in chunks of at most 1 MiB.
 * MoveFileExW then replaces the metrics file with it. On any failure the temporary file is deleted
 * and the Win32 error code is returned.
 */
#include "app/MetricsFile.h"
#include "line/WideText.h"

#include <algorithm>
#include <windows.h>

namespace {

// Converts UTF-8 to UTF-16 and copies the code units into a wstring, whose wchar_t is 16 bits on
// Windows.
std::wstring Wide(const std::string& utf8) {
    const std::u16string text = Utf8ToUtf16(utf8);
    return std::wstring(text.begin(), text.end());
}

} // namespace

int CMetricsFile::Write(std::string_view text) {
    const std::wstring temporary = Wide(TemporaryPath());
    // Share mode 0 opens the file for this handle alone, and CREATE_ALWAYS truncates a temporary
    // file left by an earlier write.
    const HANDLE h = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError());
    }
    DWORD error = 0;
    for (size_t done = 0; error == 0 && done < text.size();) {
        DWORD written = 0;
        // The cap keeps each chunk within a DWORD. For example, 3 MiB of text goes out in three
        // writes of 1 MiB.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
        if (!WriteFile(h, text.data() + done, chunk, &written, nullptr)) {
            error = GetLastError();
        }
        // written is added even after a failure; the loop still ends because error is set.
        done += written;
    }
    CloseHandle(h);
    if (error == 0 &&
        !MoveFileExW(temporary.c_str(), Wide(m_strPath).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = GetLastError();
    }
    if (error != 0) {
        DeleteFileW(temporary.c_str());
    }
    return static_cast<int>(error);
}
