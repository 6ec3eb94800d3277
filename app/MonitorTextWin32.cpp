// The system's texts for error numbers on Windows (FormatMessageW).
#include "app/MonitorText.h"

#include "line/StatusCode.h"
#include "line/WideText.h"

#include <windows.h>

namespace {

// The system's message for a Win32 error, without the line break it ends with; empty when none.
std::u16string MessageOf(DWORD error) {
    wchar_t text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text / sizeof text[0], nullptr);
    while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L' ')) {
        --n;
    }
    return std::u16string(reinterpret_cast<const char16_t*>(text), n);
}

} // namespace

std::u16string GetSystemErrorText(int32_t code) {
    const int e = ErrnoFromStatus(code);
    if (e == 0) {
        return {};
    }
    std::u16string text = MessageOf(static_cast<DWORD>(e));
    return text.empty() ? text : text + u"\n";
}

std::u16string GetErrnoText(int nError) {
    std::u16string text = MessageOf(static_cast<DWORD>(nError));
    return text.empty() ? FormatText("error %d", nError) : text;
}
