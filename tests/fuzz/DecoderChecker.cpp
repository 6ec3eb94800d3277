/*
 * Replays every byte through both the real decoder and an independent model of its framing, then
 * compares them. Feed lets CVarum2 log into m_texts through this object's log sink, has
 * AdvanceModel build m_expected and the model state, checks the decoder's fields, and finally
 * compares texts. Reset must run between inputs because the model and the decoder keep framing
 * state from byte to byte, while the packet count in m_nPackets keeps growing across resets.
 */
#include "tests/fuzz/DecoderChecker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kTilde = 0x7E;
constexpr uint8_t kBrace = 0x7D;
constexpr uint8_t kCaret = 0x5E;
constexpr uint8_t kBracket = 0x5D;
// These must equal the decoder's m_nHeaderLength and m_nMaxLength, which Feed checks; the buffer
// has two bytes more than the longest packet.
constexpr size_t kHeaderLength = 2;
constexpr size_t kMaxLength = 4098;
constexpr size_t kBufferSize = 4100;
constexpr char16_t kHex[] = u"0123456789ABCDEF";

std::u16string Widen(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != '\0'; ++p) {
        // Going through unsigned char keeps bytes from 0x80 upward as U+0080..U+00FF instead of
        // negative values.
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    }
    return out;
}

std::string Printable(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            // A char16_t above 0xFF prints with more than two hex digits, for example \x263A.
            std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(c));
            out += esc;
        }
    }
    return out;
}

// The number of "XX " groups in a hex text, or -1 when it is not made of them alone.
long HexGroups(std::u16string_view hex) {
    // "7E 7E " has six characters and gives 2; an empty text gives 0.
    if (hex.size() % 3 != 0) {
        return -1;
    }
    auto isHex = [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); };
    for (size_t i = 0; i < hex.size(); i += 3) {
        if (!isHex(hex[i]) || !isHex(hex[i + 1]) || hex[i + 2] != u' ') {
            return -1;
        }
    }
    return static_cast<long>(hex.size() / 3);
}

} // namespace

DecoderChecker::DecoderChecker() {
    InstallLogSink(this);
    Reset();
}

DecoderChecker::~DecoderChecker() {
    UninstallLogSink(this);
}

// m_nPackets is left as it is, so PacketsReported sums over every input fed since construction.
void DecoderChecker::Reset() {
    m_decoder.OnStartReading();
    m_nState = 0;
    m_stored.clear();
}

// Advances the model by one byte and puts the texts that the byte must produce into m_expected.
void DecoderChecker::AdvanceModel(uint8_t byte) {
    m_expected.clear();
    // The widest line, "Received byte: 0x41\tA\n", has 22 characters and fits in 24.
    char16_t line[24] = u"Received byte: 0x";
    size_t len = 17;
    line[len++] = kHex[byte >> 4];
    line[len++] = kHex[byte & 0x0F];
    if (byte >= 0x20 && byte <= 0x7F) {
        line[len++] = u'\t';
        line[len++] = static_cast<char16_t>(byte);
    }
    line[len++] = u'\n';
    m_expected.add(std::u16string_view(line, len));

    // In the header state, tildes pile up to two and further tildes change nothing. A non-tilde
    // after two tildes starts the body, and a non-tilde after fewer clears the stored bytes. For
    // example, ~ ~ 05 leaves 7E 7E 05 stored in state 1.
    if (m_nState == 0) {
        if (byte == kTilde) {
            if (m_stored.size() < kHeaderLength) {
                m_stored.push_back(byte);
            }
        } else if (m_stored.size() == kHeaderLength) {
            m_stored.push_back(byte); // the first data byte, stored as received
            m_expected.add(u"\tHeader + 1st data byte received\n");
            m_nState = 1;
        } else {
            m_stored.clear();
        }
        return;
    }

    uint8_t value = byte;
    // The test looks at the last stored byte, so it also applies when that byte came from an
    // earlier escape; 7D 5E stores one 7E.
    if (m_stored.back() == kBrace && (byte == kCaret || byte == kBracket)) {
        value = (byte == kCaret) ? kTilde : kBrace;
        m_stored.pop_back();
    }
    m_stored.push_back(value);
    // The raw byte decides, so only a received tilde ends a packet, and an escaped one does not;
    // the ending tilde is stored too. For example, ~ ~ 05 41 ~ reports length 5.
    if (m_stored.size() < kMaxLength && byte != kTilde) {
        return;
    }

    const std::vector<uint8_t>& p = m_stored;
    const size_t n = p.size();
    // The time comes from m_clock, which is fixed.
    m_expected.add(u"========================================\n12:34:56.789\n");
    char text[256];
    std::snprintf(text, sizeof text, "Data block received, length: %zu\t\t", n);
    m_expected.add(Widen(text));
    std::u16string hex;
    for (const uint8_t b : p) {
        hex += {kHex[b >> 4], kHex[b & 0x0F], u' '};
    }
    m_expected.add(hex);
    m_expected.add(u"\n");
    // Fields past the end print as 0; for a packet of 5 bytes, flags and op code both show 0.
    auto field = [&](size_t i) -> unsigned { return i < n ? p[i] : 0u; };
    std::snprintf(text, sizeof text,
                  "\tpacket len: %u (0x%02X), src addr: %u (0x%02X), dst addr: %u (0x%02X), "
                  "flags: %u (0x%02X), op code: %u (0x%02X)\n",
                  field(2), field(2), field(3), field(3), field(4), field(4), field(5), field(5),
                  field(6), field(6));
    m_expected.add(Widen(text));
    if (n > 7) {
        m_expected.add(u"\tpacket text: '");
        std::u16string body;
        for (size_t i = 7; i < n; ++i) {
            // The text starts at index 7 and includes the ending tilde; bytes below 0x20 show as
            // spaces.
            body.push_back(p[i] < 0x20 ? u' ' : static_cast<char16_t>(p[i]));
        }
        m_expected.add(body);
        m_expected.add(u"'\n");
    }
    // The ending tilde is not kept as the start of a new header.
    m_stored.clear();
    m_nState = 0;
}

std::string DecoderChecker::Describe(const char* what, uint8_t byte) const {
    char text[200];
    std::snprintf(text, sizeof text, "%s (byte 0x%02X; state %d, length %d)", what, byte,
                  m_decoder.m_nState, m_decoder.m_nLength);
    return text;
}

// m_texts is cleared first, so it holds only what this byte made the decoder write.
std::string DecoderChecker::Feed(uint8_t byte) {
    m_texts.clear();
    m_decoder.OnByteReceived(byte);
    AdvanceModel(byte);
    const CVarum2& d = m_decoder;

    // Exactly one per-byte line, and it comes first.
    size_t perByte = 0;
    for (size_t i = 0; i < m_texts.size(); ++i) {
        perByte += m_texts[i].starts_with(u"Received byte: ") ? 1U : 0U;
    }
    // perByte is tested first, so m_texts[0] is read only when at least one text exists.
    if (perByte != 1 || m_texts[0] != m_expected[0]) {
        return Describe("not exactly one correct per-byte line, first", byte);
    }

    // Bounds, and a buffer cleared past the stored bytes, the two spare bytes included.
    if (d.m_nMaxLength != static_cast<int32_t>(kMaxLength) ||
        d.m_nHeaderLength != static_cast<int32_t>(kHeaderLength)) {
        return Describe("m_nMaxLength or m_nHeaderLength changed", byte);
    }
    // This has to come before the memcmp, which reads from m_nLength to the end of the buffer.
    if (d.m_nLength < 0 || d.m_nLength > d.m_nMaxLength) {
        return Describe("m_nLength out of 0..m_nMaxLength", byte);
    }
    static const uint8_t kZeros[kBufferSize] = {};
    const auto len = static_cast<size_t>(d.m_nLength);
    if (std::memcmp(d.m_buffer + len, kZeros, kBufferSize - len) != 0) {
        return Describe("a byte at or past m_nLength is not 0", byte);
    }

    // The state rules: a completed packet never outlasts the call; the header holds only "~",
    // at most two of them; the body always holds more than the header.
    if (d.m_nState == 0) {
        if (len > kHeaderLength) {
            return Describe("header state with more than two bytes stored", byte);
        }
        for (size_t i = 0; i < len; ++i) {
            if (d.m_buffer[i] != kTilde) {
                return Describe("header state holds a byte other than '~'", byte);
            }
        }
    } else if (d.m_nState == 1) {
        if (len <= kHeaderLength) {
            return Describe("body state with no data byte stored", byte);
        }
    } else {
        return Describe("a state other than header or body after the call", byte);
    }

    // Every report's length equals the bytes in its hex text.
    static constexpr std::u16string_view kLength = u"Data block received, length: ";
    // Stopping one short guarantees that the hex text after a length text exists. strtol stops at
    // the tab, and a malformed hex text gives -1, which matches no length.
    for (size_t i = 0; i + 1 < m_texts.size(); ++i) {
        if (m_texts[i].starts_with(kLength)) {
            const std::string digits = Printable(m_texts[i].substr(kLength.size()));
            if (std::strtol(digits.c_str(), nullptr, 10) != HexGroups(m_texts[i + 1])) {
                return Describe("report length differs from its hex text", byte);
            }
        }
    }

    // The framing rules, transition by transition.
    if (d.m_nState != m_nState || len != m_stored.size() ||
        (len > 0 && std::memcmp(d.m_buffer, m_stored.data(), len) != 0)) {
        return Describe("framing differs from the rules", byte) + ": expected state " +
               std::to_string(m_nState) + ", length " + std::to_string(m_stored.size());
    }
    // The whole text comparison comes last, so a more specific fault found above is the one
    // reported.
    if (!(m_texts == m_expected)) {
        std::string got;
        for (size_t i = 0; i < m_texts.size(); ++i) {
            got += "[" + Printable(m_texts[i]) + "]";
        }
        std::string want;
        for (size_t i = 0; i < m_expected.size(); ++i) {
            want += "[" + Printable(m_expected[i]) + "]";
        }
        return Describe("texts differ", byte) + "\n  got:  " + got + "\n  want: " + want;
    }
    // One text is the per-byte line and two adds the header line, so anything more means a report.
    if (m_expected.size() > 2) {
        ++m_nPackets; // a report followed the per-byte line
    }
    return {};
}

std::string DecoderChecker::FeedAll(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        std::string fault = Feed(data[i]);
        if (!fault.empty()) {
            // The offset counts from the start of this call's data.
            return "at offset " + std::to_string(i) + ": " + fault;
        }
    }
    return {};
}
