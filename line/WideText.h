// Conversions between the system's UTF-16 texts and UTF-8, and printf-style formatting into
// UTF-16 texts.
#pragma once

#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);

// Formats like printf into UTF-8 and returns the result as UTF-16. "%s" takes UTF-8 text.
std::u16string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
