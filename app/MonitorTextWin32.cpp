// The system's texts for error numbers on Windows (FormatMessageW).
#include "app/MonitorText.h"

#include <windows.h>

std::u16string GetSystemMessage(int nError) {
    wchar_t text[512];
    // Language 0 lets the system choose its language; n is 0 when there is no message, which gives
    // an empty string.
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(nError), 0, text, sizeof text / sizeof text[0], nullptr);
    // System messages end in CR LF, which would break the log line they are put into.
    while (n > 0 && (text[n - 1] == L'\n' || text[n - 1] == L'\r' || text[n - 1] == L' ')) {
        --n;
    }
    return std::u16string(reinterpret_cast<const char16_t*>(text), n);
}
