// Conversions between the system's UTF-16 texts and UTF-8 or Latin-1, and printf-style formatting
// into UTF-16 texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

constexpr bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Bytes that are not UTF-8 (a file name in another character set) are kept, each as the lone
// surrogate U+DC80..U+DCFF that Utf16ToUtf8 turns back into the byte: a name goes through both
// byte for byte. The encoders below write such a unit, as any lone surrogate, as U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);
// A lone surrogate, which is no character, becomes U+FFFD, but for a byte kept by Utf8ToUtf16.
std::string Utf16ToUtf8(std::u16string_view text);

// How "\n" is written by the encoders below.
enum class LineEnds { AsIs, CrLf };

// The most bytes that one UTF-16 unit takes in the encoders' output.
constexpr size_t kMaxEncodedBytesPerUnit = 3;

// Writes text as UTF-8 into out, which has room for kMaxEncodedBytesPerUnit bytes per unit;
// returns the end of what was written. A lone surrogate becomes U+FFFD.
char* EncodeUtf8(std::u16string_view text, char* out, LineEnds ends);
// The same as Latin-1: characters up to U+00FF as the byte of that value, others as "?".
char* EncodeLatin1(std::u16string_view text, char* out, LineEnds ends);

// Formats like printf into UTF-8 and returns the result as UTF-16. "%s" takes UTF-8 text.
std::u16string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
