// The system's texts for error numbers on Linux.
#include "app/MonitorText.h"

#include "app/LocaleText.h"

#include <cstring>

std::u16string GetSystemMessage(int nError) {
    if (strerrordesc_np(nError) == nullptr) {
        return {};
    }
    char buf[256];
    // The GNU strerror_r: thread-safe, in the language and the character set of the current
    // locale.
    return LocaleToUtf16(strerror_r(nError, buf, sizeof buf));
}
