// Text in the character set of the current locale (LC_CTYPE), as the system's messages come and
// as a terminal shows text: to and from the program's UTF-16 texts. For display only: file names
// stay the bytes they are.
#pragma once

#include <string>
#include <string_view>

// Bytes that cannot be decoded become U+FFFD.
std::u16string LocaleToUtf16(std::string_view text);
// A character that the character set cannot hold becomes "?".
std::string Utf16ToLocale(std::u16string_view text);

// Converts text through cd, a converter from OpenLocaleCharset (on Linux an iconv descriptor
// opened from "UTF-16LE" to a character set; on Windows the code page to write): a
// character that the set cannot hold becomes "?", one for a surrogate pair, and the conversion
// goes on after it. cd is left in its initial state.
std::string Utf16ToCharset(void* cd, std::u16string_view text);

// The character set of the log: the locale's. UTF-8 and Latin-1 (which the C locale's ASCII is
// written as) have encoders of their own; any other set gets a converter for Utf16ToCharset,
// which CloseCharsetConverter releases.
enum class LocaleCharset { Utf8, Latin1, Other };
LocaleCharset OpenLocaleCharset(void** pConverter);
void CloseCharsetConverter(void* converter);
