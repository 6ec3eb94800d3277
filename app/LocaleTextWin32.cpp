// Text in the system's code page (CP_ACP), as Windows' narrow texts are; the log in the code page
// of the user's language.
#include "app/LocaleText.h"

#include "line/WideText.h"

#include <cstdint>
#include <windows.h>

namespace {

std::string ToCodePage(UINT codePage, std::u16string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    const int units = static_cast<int>(text.size());
    // UTF-8 takes no default character; every other code page writes "?" for what it cannot hold.
    const bool bUtf8 = codePage == CP_UTF8;
    const int size =
        WideCharToMultiByte(codePage, 0, wide, units, nullptr, 0, bUtf8 ? nullptr : "?", nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(codePage, 0, wide, units, out.data(), size, bUtf8 ? nullptr : "?",
                            nullptr);
    }
    return out;
}

} // namespace

std::u16string LocaleToUtf16(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int bytes = static_cast<int>(text.size());
    const int units = MultiByteToWideChar(CP_ACP, 0, text.data(), bytes, nullptr, 0);
    std::u16string out(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0) {
        MultiByteToWideChar(CP_ACP, 0, text.data(), bytes, reinterpret_cast<wchar_t*>(out.data()),
                            units);
    }
    return out;
}

std::string Utf16ToLocale(std::u16string_view text) {
    return ToCodePage(CP_ACP, text);
}

std::string Utf16ToCharset(void* converter, std::u16string_view text) {
    return ToCodePage(static_cast<UINT>(reinterpret_cast<uintptr_t>(converter)), text);
}

namespace {

// The ANSI code page of the user's language, as the C runtime's locale set from that language's
// name writes it. It need not be the system's (GetACP): a Russian user of an English Windows
// writes code page 1251. A language without one (Hindi, say) is written in UTF-8, which holds
// its script; the system's code page when the language's cannot be read or is not installed.
UINT UserLanguageCodePage() {
    DWORD codePage = 0;
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                       reinterpret_cast<LPWSTR>(&codePage),
                       sizeof codePage / sizeof(wchar_t)) == 0) {
        return GetACP();
    }
    if (codePage == CP_ACP) {
        return CP_UTF8;
    }
    return IsValidCodePage(codePage) ? codePage : GetACP();
}

} // namespace

LocaleCharset OpenLocaleCharset(void** pConverter) {
    // The converter is the number that stands for the code page. Kept for the whole run, as the
    // C runtime's locale was.
    const UINT codePage = UserLanguageCodePage();
    if (codePage == CP_UTF8) {
        *pConverter = nullptr;
        return LocaleCharset::Utf8;
    }
    *pConverter = reinterpret_cast<void*>(static_cast<uintptr_t>(codePage));
    return LocaleCharset::Other;
}

void CloseCharsetConverter(void* converter) {
    (void)converter; // a code page number holds nothing
}
