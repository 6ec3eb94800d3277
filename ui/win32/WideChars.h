// The program's UTF-16 texts (char16_t) as Windows' wide strings (wchar_t, also UTF-16 there),
// and back.
#pragma once

#include <string>
#include <string_view>

inline const wchar_t* W(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline std::u16string U16(const wchar_t* text, size_t n) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), n);
}

inline std::u16string U16(const wchar_t* text) {
    return U16(text, std::char_traits<wchar_t>::length(text));
}
