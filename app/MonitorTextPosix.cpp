// The system's texts for error numbers on Linux.
#include "app/MonitorText.h"

#include "app/LocaleText.h"
#include "line/StatusCode.h"
#include "line/WideText.h"

#include <cstring>

std::u16string GetSystemErrorText(int32_t code) {
    const int e = ErrnoFromStatus(code);
    if (e == 0 || strerrordesc_np(e) == nullptr) {
        return {};
    }
    char buf[256];
    // The GNU strerror_r: thread-safe, in the language and the character set of the current
    // locale.
    const char* text = strerror_r(e, buf, sizeof buf);
    return LocaleToUtf16(text) + u"\n";
}

std::u16string GetErrnoText(int nErrno) {
    if (strerrordesc_np(nErrno) == nullptr) {
        return FormatText("error %d", nErrno);
    }
    char buf[256];
    return Utf8ToUtf16(strerror_r(nErrno, buf, sizeof buf));
}
