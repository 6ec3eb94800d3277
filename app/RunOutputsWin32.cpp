// The run's outputs on Windows: GetFileType and GetFileInformationByHandle for what a name leads
// to (the volume and file index are its identity), CreateFileW for opening, and a temporary file
// of a unique name made with CREATE_NEW for a file replaced whole. There are no FIFOs to open and
// no Unix sockets here.
#include "app/RunOutputs.h"
#include "line/WideText.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <windows.h>

namespace {

std::wstring Wide(const std::string& utf8) {
    const std::u16string text = Utf8ToUtf16(utf8);
    return std::wstring(text.begin(), text.end());
}

FileKind KindOfHandle(HANDLE h, FileIdentity* pId) {
    switch (GetFileType(h)) {
    case FILE_TYPE_DISK: {
        BY_HANDLE_FILE_INFORMATION info{};
        if (GetFileInformationByHandle(h, &info)) {
            *pId = {info.dwVolumeSerialNumber,
                    (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow, true};
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                return FileKind::Folder;
            }
        }
        return FileKind::Regular;
    }
    case FILE_TYPE_PIPE:
        return FileKind::Pipe;
    case FILE_TYPE_CHAR: {
        DWORD mode = 0;
        return GetConsoleMode(h, &mode) ? FileKind::Terminal : FileKind::OtherDevice;
    }
    default:
        return FileKind::OtherDevice;
    }
}

bool IsNullName(const std::string& path) {
    std::string name = path;
    if (name.rfind("\\\\.\\", 0) == 0) {
        name.erase(0, 4);
    }
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return name == "NUL";
}

} // namespace

FileKind CRunOutputs::KindAt(const std::string& path, FileIdentity* pId) {
    if (path.empty()) {
        return FileKind::Missing;
    }
    if (IsNullName(path)) {
        return FileKind::Null;
    }
    // Opened for nothing but its attributes: a serial port's name is never opened here.
    const std::wstring wide = Wide(path);
    if (wide.rfind(L"\\\\.\\", 0) == 0) {
        return FileKind::OtherDevice;
    }
    const HANDLE h =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return FileKind::Missing;
    }
    const FileKind kind = KindOfHandle(h, pId);
    CloseHandle(h);
    return kind;
}

FileKind CRunOutputs::KindOfStream(int stream, FileIdentity* pId) {
    const HANDLE h = GetStdHandle(stream == 0 ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        return FileKind::Missing;
    }
    return KindOfHandle(h, pId);
}

std::string CRunOutputs::Resolved(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(std::filesystem::path(Wide(path)), ec);
    const auto resolved = std::filesystem::weakly_canonical(absolute, ec);
    const std::wstring text = (ec ? absolute.lexically_normal() : resolved).wstring();
    // Names differ by case alone on the same file.
    std::wstring lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c + 32 : c; });
    return Utf16ToUtf8(std::u16string(lower.begin(), lower.end()));
}

intptr_t CRunOutputs::OpenAppend(Id id, int* pError, bool* pRegular) {
    std::unique_lock lock(m_mutex);
    const auto index = static_cast<size_t>(id);
    const std::string path = m_entries[index].path;
    FileIdentity before;
    if (std::string breach = BreachLocked(index, KindAt(path, &before), before); !breach.empty()) {
        *pError = RefuseLocked(lock, index, std::move(breach));
        return -1;
    }
    if (path.empty()) {
        *pError = ERROR_PATH_NOT_FOUND;
        return -1;
    }
    // Readers may open it; no other writer may. Deleting stays possible, as on Linux: a log that
    // is removed while written is made anew at its path.
    const HANDLE h =
        CreateFileW(Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *pError = static_cast<int>(GetLastError());
        return -1;
    }
    FileIdentity opened;
    FileKind kind = KindOfHandle(h, &opened);
    if (IsNullName(path)) {
        kind = FileKind::Null;
    }
    if (std::string breach = BreachLocked(index, kind, opened); !breach.empty()) {
        CloseHandle(h);
        *pError = RefuseLocked(lock, index, std::move(breach));
        return -1;
    }
    WorkedLocked(index, opened);
    *pRegular = kind == FileKind::Regular;
    return reinterpret_cast<intptr_t>(h);
}

intptr_t CRunOutputs::OpenFifo(Id, int* pError) {
    *pError = ERROR_NOT_SUPPORTED;
    return -1;
}

int CRunOutputs::ReplaceWhole(Id id, std::string_view text) {
    std::unique_lock lock(m_mutex);
    const auto index = static_cast<size_t>(id);
    m_entries[index].bReplaced = true;
    const std::string path = m_entries[index].path;
    FileIdentity before;
    if (const FileKind kind = KindAt(path, &before); kind != FileKind::Missing) {
        if (std::string breach = BreachLocked(index, kind, before); !breach.empty()) {
            return RefuseLocked(lock, index, std::move(breach));
        }
    }
    // A name of its own in the same folder, made here and now (CREATE_NEW fails on anything
    // already there): nothing planted at it is written.
    std::random_device random;
    std::wstring temporary;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = Wide(path + "." + std::to_string(random() % 1000000000u) + ".tmp");
        h = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            return static_cast<int>(GetLastError());
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        return ERROR_FILE_EXISTS;
    }
    DWORD error = 0;
    for (size_t done = 0; error == 0 && done < text.size();) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
        if (!WriteFile(h, text.data() + done, chunk, &written, nullptr)) {
            error = GetLastError();
        }
        done += written;
    }
    FileIdentity written;
    KindOfHandle(h, &written);
    CloseHandle(h);
    if (error == 0 &&
        !MoveFileExW(temporary.c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = GetLastError();
    }
    if (error != 0) {
        DeleteFileW(temporary.c_str());
        return static_cast<int>(error);
    }
    WorkedLocked(index, written);
    return 0;
}

int CRunOutputs::PrepareSocket(Id) {
    return ERROR_NOT_SUPPORTED;
}

void CRunOutputs::NoteBound(Id) {}
