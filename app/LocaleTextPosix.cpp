/*
 * Converts between UTF-16 and the character set that nl_langinfo(CODESET) names. UTF-8 and Latin-1
 * (including the C locale's ASCII name) take direct paths. Any other set goes through iconv via
 * Convert, which writes a replacement for what cannot be converted and goes on. OpenLocaleCharset
 * makes the same choice for the log writer once and keeps an iconv descriptor for the Other case,
 * which CloseCharsetConverter must release.
 */
#include "app/LocaleText.h"

#include "line/WideText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

namespace {

enum class Codeset { Utf8, Latin1, Other };

// The C locale's ASCII is read and written as Latin-1, as the log writer does.
Codeset CurrentCodeset(const char** pName) {
    const char* name = nl_langinfo(CODESET);
    *pName = name;
    if (std::strcmp(name, "UTF-8") == 0) {
        return Codeset::Utf8;
    }
    if (std::strcmp(name, "ANSI_X3.4-1968") == 0 || std::strcmp(name, "ISO-8859-1") == 0) {
        return Codeset::Latin1;
    }
    return Codeset::Other;
}

// Converts in through cd; an input sequence that cannot be converted becomes bad and the
// conversion goes on after it: one unit of the input (1 byte, or 2 for UTF-16, where a surrogate
// pair counts as one character). cd is left in its initial state.
std::string Convert(iconv_t cd, std::string_view in, size_t unit, std::string_view bad) {
    std::string out;
    auto* p = const_cast<char*>(in.data());
    size_t left = in.size();
    // Output goes through a 256-byte chunk. E2BIG only means the chunk filled, so the loop appends
    // it and calls iconv again.
    while (left > 0) {
        char chunk[256];
        char* o = chunk;
        size_t oLeft = sizeof chunk;
        const size_t r = iconv(cd, &p, &left, &o, &oLeft);
        out.append(chunk, static_cast<size_t>(o - chunk));
        // Any other failure (an invalid sequence, or an incomplete one at the end) appends bad and
        // skips one unit.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            out.append(bad);
            size_t skip = unit;
            // A surrogate pair is skipped as a whole, so one character outside the BMP gives one
            // "?" and not two.
            if (unit == sizeof(char16_t) && left >= 2 * sizeof(char16_t)) {
                char16_t pair[2];
                std::memcpy(pair, p, sizeof pair);
                if (IsHighSurrogate(pair[0]) && IsLowSurrogate(pair[1])) {
                    skip = sizeof pair;
                }
            }
            // The cap keeps a trailing partial unit, such as one odd leftover byte, from stepping
            // past the input.
            skip = std::min(skip, left);
            p += skip;
            left -= skip;
            // The shift state is reset so the next sequence is read from the initial state.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char chunk[64];
    char* o = chunk;
    size_t oLeft = sizeof chunk;
    // A stateful encoding may need a closing sequence; it is flushed here and appended.
    iconv(cd, nullptr, nullptr, &o, &oLeft); // back to the initial shift state
    out.append(chunk, static_cast<size_t>(o - chunk));
    return out;
}

} // namespace

std::u16string LocaleToUtf16(std::string_view text) {
    const char* name = nullptr;
    switch (CurrentCodeset(&name)) {
    case Codeset::Utf8:
        return Utf8ToUtf16(text);
    case Codeset::Latin1: {
        // Each byte maps to the same code point: byte 0xE9 becomes U+00E9.
        std::u16string out(text.size(), u'\0');
        std::transform(text.begin(), text.end(), out.begin(),
                       [](char c) { return static_cast<char16_t>(static_cast<unsigned char>(c)); });
        return out;
    }
    case Codeset::Other:
        break;
    }
    const iconv_t cd = iconv_open("UTF-16LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // When iconv cannot open the set, the bytes are read as UTF-8 instead.
        return Utf8ToUtf16(text);
    }
    // The replacement is spliced into the UTF-16LE output as its two bytes.
    const char16_t kReplacement[] = {0xFFFD};
    const std::string utf16 =
        Convert(cd, text, 1, std::string_view(reinterpret_cast<const char*>(kReplacement), 2));
    iconv_close(cd);
    // Every two output bytes make one unit; an odd last byte would be dropped.
    std::u16string out(utf16.size() / 2, u'\0');
    std::memcpy(out.data(), utf16.data(), out.size() * 2);
    return out;
}

std::string Utf16ToLocale(std::u16string_view text) {
    const char* name = nullptr;
    const Codeset codeset = CurrentCodeset(&name);
    if (codeset == Codeset::Utf8) {
        return Utf16ToUtf8(text);
    }
    // The buffer is sized for the most bytes any unit can encode to, then cut to where
    // EncodeLatin1 stopped.
    std::string out(text.size() * kMaxEncodedBytesPerUnit, '\0');
    if (codeset == Codeset::Latin1) {
        out.resize(
            static_cast<size_t>(EncodeLatin1(text, out.data(), LineEnds::AsIs) - out.data()));
        return out;
    }
    const iconv_t cd = iconv_open(name, "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // When iconv cannot open the set, the text falls back to Latin-1 as well.
        out.resize(
            static_cast<size_t>(EncodeLatin1(text, out.data(), LineEnds::AsIs) - out.data()));
        return out;
    }
    out = Utf16ToCharset(cd, text);
    iconv_close(cd);
    return out;
}

std::string Utf16ToCharset(void* handle, std::u16string_view text) {
    // The text is handed over as raw bytes with a 2-byte unit, and "?" replaces each character
    // that the set cannot hold.
    return Convert(static_cast<iconv_t>(handle),
                   std::string_view(reinterpret_cast<const char*>(text.data()),
                                    text.size() * sizeof(char16_t)),
                   sizeof(char16_t), "?");
}

LocaleCharset OpenLocaleCharset(void** pConverter) {
    *pConverter = nullptr;
    const char* name = nullptr;
    switch (CurrentCodeset(&name)) {
    case Codeset::Utf8:
        return LocaleCharset::Utf8;
    case Codeset::Latin1:
        return LocaleCharset::Latin1;
    case Codeset::Other:
        break;
    }
    const iconv_t cd = iconv_open(name, "UTF-16LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // A set that iconv cannot open is written as Latin-1, matching Utf16ToLocale.
        return LocaleCharset::Latin1;
    }
    *pConverter = cd;
    return LocaleCharset::Other;
}

void CloseCharsetConverter(void* converter) {
    iconv_close(static_cast<iconv_t>(converter));
}
