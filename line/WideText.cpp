#include "line/WideText.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed input gives U+FFFD.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i++]);
    if (lead < 0x80) {
        return lead;
    }
    int extra = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07u;
    } else {
        return kReplacement;
    }
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            return kReplacement;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3Fu);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return kReplacement;
    }
    return cp;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const char32_t cp = DecodeUtf8(utf8, i);
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out(text.size() * kMaxEncodedBytesPerUnit, '\0');
    char* const end = EncodeUtf8(text, out.data(), LineEnds::AsIs);
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

namespace {

// Copies the run of plain ASCII other than "\n" at in, eight units at a time where the processor
// allows: nearly every log text is mostly such a run. Returns the first unit not copied and
// advances out past what it copied.
inline const char16_t* CopyAsciiRun(const char16_t* in, const char16_t* end, char*& out) {
    char* p = out; // a local: stores through a char pointer may alias anything
#if defined(__SSE2__)
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i lineFeed = _mm_set1_epi16(u'\n');
    const __m128i zero = _mm_setzero_si128();
    while (end - in >= 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, nonAscii), zero);
        const __m128i plain = _mm_andnot_si128(_mm_cmpeq_epi16(v, lineFeed), ascii);
        if (_mm_movemask_epi8(plain) != 0xFFFF) {
            break;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
        p += 8;
        in += 8;
    }
#endif
    while (in != end && *in < 0x80 && *in != u'\n') {
        *p++ = static_cast<char>(*in++);
    }
    out = p;
    return in;
}

} // namespace

char* EncodeUtf8(std::u16string_view text, char* out, LineEnds ends) {
    const char16_t* in = text.data();
    const char16_t* const end = in + text.size();
    char* p = out;
    while ((in = CopyAsciiRun(in, end, p)) != end) {
        const char16_t c = *in++;
        if (c < 0x80) { // "\n"
            if (ends == LineEnds::CrLf) {
                *p++ = '\r';
            }
            *p++ = '\n';
            continue;
        }
        char32_t cp = c;
        if (IsHighSurrogate(c) && in != end && IsLowSurrogate(*in)) {
            cp = 0x10000 + ((c - 0xD800u) << 10) + (*in++ - 0xDC00u);
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            cp = kReplacement;
        }
        if (cp < 0x800) {
            *p++ = static_cast<char>(0xC0 | (cp >> 6));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *p++ = static_cast<char>(0xE0 | (cp >> 12));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | (cp >> 18));
            *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return p;
}

char* EncodeLatin1(std::u16string_view text, char* out, LineEnds ends) {
    const char16_t* in = text.data();
    const char16_t* const end = in + text.size();
    char* p = out;
    while ((in = CopyAsciiRun(in, end, p)) != end) {
        const char16_t c = *in++;
        if (c == u'\n') {
            if (ends == LineEnds::CrLf) {
                *p++ = '\r';
            }
            *p++ = '\n';
        } else if (c <= 0xFF) {
            *p++ = static_cast<char>(c);
        } else {
            if (IsHighSurrogate(c) && in != end && IsLowSurrogate(*in)) {
                ++in; // one character, one "?"
            }
            *p++ = '?';
        }
    }
    return p;
}

std::u16string FormatText(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::u16string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out = Utf8ToUtf16(std::string_view(small, static_cast<size_t>(n)));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        out = Utf8ToUtf16(std::string_view(big.data(), static_cast<size_t>(n)));
    }
    va_end(again);
    return out;
}
