#include "line/WideText.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMalformed = 0xFFFFFFFF;

// A byte that is no part of a UTF-8 character, kept as a lone low surrogate (U+DC80..U+DCFF):
// nothing else makes one, so it can be turned back into the byte.
constexpr char16_t kKeptByte = 0xDC00;

// Decodes one UTF-8 sequence at s[i]; advances i. Malformed input gives kMalformed.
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
        return kMalformed;
    }
    for (int k = 0; k < extra; ++k) {
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            return kMalformed;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3Fu);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return kMalformed;
    }
    return cp;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const size_t start = i;
        const char32_t cp = DecodeUtf8(utf8, i);
        if (cp == kMalformed) {
            out.push_back(
                static_cast<char16_t>(kKeptByte | static_cast<unsigned char>(utf8[start])));
            i = start + 1;
        } else if (cp >= 0x10000) {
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
    char* end = out.data();
    // The runs between kept bytes are encoded as they are; each kept byte is put back.
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool kept = i < text.size() && text[i] >= (kKeptByte | 0x80) &&
                          text[i] <= (kKeptByte | 0xFF) &&
                          (i == 0 || !IsHighSurrogate(text[i - 1]));
        if (i == text.size() || kept) {
            end = EncodeUtf8(text.substr(from, i - from), end, LineEnds::AsIs);
            from = i + 1;
        }
        if (kept) {
            *end++ = static_cast<char>(text[i] & 0xFF);
        }
    }
    out.resize(static_cast<size_t>(end - out.data()));
    return out;
}

namespace {

#if defined(__SSE2__)
// Eight ASCII bytes at p, each "\n" among them (bit i of feeds: byte i) preceded by "\r"; returns
// the end. Writes up to 24 bytes from p.
inline char* PutEightWithCr(char* p, uint64_t bytes, unsigned feeds) {
    std::memcpy(p, &bytes, 8);
    if ((feeds & (feeds - 1)) == 0) {
        // None or one line feed, without a branch. With none, the bytes stored past p + 8 are
        // written over by what follows.
        const auto at = static_cast<unsigned>(__builtin_ctz(feeds | 0x100u));
        p[at] = '\r';
        const uint64_t rest = bytes >> ((8 * at) & 63); // the line feed and what follows it
        std::memcpy(p + at + 1, &rest, 8);
        return p + 8 + (feeds != 0);
    }
    unsigned inserted = 0;
    for (; feeds != 0; feeds &= feeds - 1) {
        const auto at = static_cast<unsigned>(__builtin_ctz(feeds));
        p[at + inserted++] = '\r';
        const uint64_t rest = bytes >> (8 * at);
        std::memcpy(p + at + inserted, &rest, 8);
    }
    return p + 8 + inserted;
}
#endif

// Copies the plain ASCII at in, each "\n" written as Ends asks, up to the first unit that is not
// ASCII or the end; returns that unit and advances out past what it wrote. Nearly every log text
// is plain ASCII with a line feed at its end, so where the processor allows this goes 16 units at
// a time and takes the line feeds in its stride: the input advances by whole blocks whatever they
// hold, so that the next block's loads need not wait for this one's line feeds. Output room is
// that of the encoders below: a block is stored only with 16 units still to come, and it writes
// at most 40 bytes, within their 3 bytes each that the caller made room for.
template <LineEnds Ends>
inline const char16_t* CopyAscii(const char16_t* in, const char16_t* end, char*& out) {
    char* p = out; // a local: stores through a char pointer may alias anything
#if defined(__SSE2__)
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (end - in >= 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
        const __m128i high = _mm_and_si128(_mm_or_si128(lo, hi), nonAscii);
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF) {
            break;
        }
        const __m128i bytes = _mm_packus_epi16(lo, hi);
        if constexpr (Ends == LineEnds::CrLf) {
            const auto feeds =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lineFeed)));
            if (feeds != 0) {
                if ((feeds & (feeds - 1)) == 0 && end - in >= 32) {
                    // One line feed, as in most blocks: the block, then from the line feed on
                    // again one unit further, taken afresh from the input.
                    const auto at = static_cast<unsigned>(__builtin_ctz(feeds));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
                    p[at] = '\r';
                    const __m128i tailLo =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
                    const __m128i tailHi =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 8));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + at + 1),
                                     _mm_packus_epi16(tailLo, tailHi));
                    p += 17;
                } else {
                    uint64_t halves[2];
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), bytes);
                    p = PutEightWithCr(p, halves[0], feeds & 0xFF);
                    p = PutEightWithCr(p, halves[1], feeds >> 8);
                }
                in += 16;
                continue;
            }
        }
        in += 16;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bytes);
        p += 16;
    }
#endif
    for (; in != end && *in < 0x80; ++in) {
        if (Ends == LineEnds::CrLf && *in == u'\n') {
            *p++ = '\r';
        }
        *p++ = static_cast<char>(*in);
    }
    out = p;
    return in;
}

template <LineEnds Ends> char* EncodeUtf8As(std::u16string_view text, char* out) {
    const char16_t* in = text.data();
    const char16_t* const end = in + text.size();
    char* p = out;
    while ((in = CopyAscii<Ends>(in, end, p)) != end) {
        const char16_t c = *in++;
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

template <LineEnds Ends> char* EncodeLatin1As(std::u16string_view text, char* out) {
    const char16_t* in = text.data();
    const char16_t* const end = in + text.size();
    char* p = out;
    while ((in = CopyAscii<Ends>(in, end, p)) != end) {
        const char16_t c = *in++;
        if (c <= 0xFF) {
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

} // namespace

char* EncodeUtf8(std::u16string_view text, char* out, LineEnds ends) {
    return ends == LineEnds::CrLf ? EncodeUtf8As<LineEnds::CrLf>(text, out)
                                  : EncodeUtf8As<LineEnds::AsIs>(text, out);
}

char* EncodeLatin1(std::u16string_view text, char* out, LineEnds ends) {
    return ends == LineEnds::CrLf ? EncodeLatin1As<LineEnds::CrLf>(text, out)
                                  : EncodeLatin1As<LineEnds::AsIs>(text, out);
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
