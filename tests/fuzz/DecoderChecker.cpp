#include "tests/fuzz/DecoderChecker.h"

#include "app/DebugOutput.h"
#include "line/SystemTime.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kTilde = 0x7E;
constexpr uint8_t kBrace = 0x7D;
constexpr uint8_t kCaret = 0x5E;
constexpr uint8_t kBracket = 0x5D;
constexpr int kHeaderLength = 2;
constexpr int kMaxLength = 4098;
constexpr size_t kBufferSize = 4100;

void FixedTime(SYSTEMTIME* pTime) {
    *pTime = SYSTEMTIME{2025, 3, 3, 5, 12, 34, 56, 789};
}

std::u16string Widen(const char* text) {
    std::u16string out;
    for (const char* p = text; *p != '\0'; ++p) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    }
    return out;
}

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned>(c));
            out += esc;
        }
    }
    return out;
}

std::u16string PerByteLine(uint8_t b) {
    char text[32];
    std::snprintf(text, sizeof text, "Received byte: 0x%02X", b);
    std::u16string line = Widen(text);
    if (b >= 0x20 && b <= 0x7F) {
        line.push_back(u'\t');
        line.push_back(static_cast<char16_t>(b));
    }
    line.push_back(u'\n');
    return line;
}

// The number of "XX " groups in a hex text, or -1 when it is not made of them alone.
int HexGroups(std::u16string_view hex) {
    if (hex.size() % 3 != 0) {
        return -1;
    }
    auto isHex = [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); };
    for (size_t i = 0; i < hex.size(); i += 3) {
        if (!isHex(hex[i]) || !isHex(hex[i + 1]) || hex[i + 2] != u' ') {
            return -1;
        }
    }
    return static_cast<int>(hex.size() / 3);
}

} // namespace

DecoderChecker::DecoderChecker() {
    SetDebugSink(&DecoderChecker::Capture, this);
    SetLocalTimeSource(&FixedTime);
    Reset();
}

DecoderChecker::~DecoderChecker() {
    SetDebugSink(nullptr, nullptr);
    SetLocalTimeSource(nullptr);
}

void DecoderChecker::Capture(std::u16string_view text, void* pContext) {
    static_cast<DecoderChecker*>(pContext)->m_texts.emplace_back(text);
}

void DecoderChecker::Reset() {
    m_decoder.OnStartReading();
    m_texts.clear();
    m_nState = 0;
    m_stored.clear();
}

// Advances the model by one byte and returns the texts that the byte must produce, in order.
std::vector<std::u16string> DecoderChecker::ExpectedTexts(uint8_t byte) {
    std::vector<std::u16string> texts{PerByteLine(byte)};
    if (m_nState == 0) {
        if (byte == kTilde) {
            if (m_stored.size() < size_t{kHeaderLength}) {
                m_stored.push_back(byte);
            }
        } else if (m_stored.size() == size_t{kHeaderLength}) {
            m_stored.push_back(byte); // the first data byte, stored as received
            texts.emplace_back(u"\tHeader + 1st data byte received\n");
            m_nState = 1;
        } else {
            m_stored.clear();
        }
        return texts;
    }

    uint8_t value = byte;
    if (m_stored.back() == kBrace && (byte == kCaret || byte == kBracket)) {
        value = (byte == kCaret) ? kTilde : kBrace;
        m_stored.pop_back();
    }
    m_stored.push_back(value);
    if (m_stored.size() < size_t{kMaxLength} && byte != kTilde) {
        return texts;
    }

    const std::vector<uint8_t>& p = m_stored;
    const size_t n = p.size();
    texts.push_back(Widen("========================================\n12:34:56.789\n"));
    char text[256];
    std::snprintf(text, sizeof text, "Data block received, length: %zu\t\t", n);
    texts.push_back(Widen(text));
    std::u16string hex;
    for (const uint8_t b : p) {
        std::snprintf(text, sizeof text, "%02X ", b);
        hex += Widen(text);
    }
    texts.push_back(hex);
    texts.emplace_back(u"\n");
    auto field = [&](size_t i) -> unsigned { return i < n ? p[i] : 0u; };
    std::snprintf(text, sizeof text,
                  "\tpacket len: %u (0x%02X), src addr: %u (0x%02X), dst addr: %u (0x%02X), "
                  "flags: %u (0x%02X), op code: %u (0x%02X)\n",
                  field(2), field(2), field(3), field(3), field(4), field(4), field(5), field(5),
                  field(6), field(6));
    texts.push_back(Widen(text));
    if (n > 7) {
        texts.emplace_back(u"\tpacket text: '");
        std::u16string body;
        for (size_t i = 7; i < n; ++i) {
            body.push_back(p[i] < 0x20 ? u' ' : static_cast<char16_t>(p[i]));
        }
        texts.push_back(body);
        texts.emplace_back(u"'\n");
    }
    m_stored.clear();
    m_nState = 0;
    return texts;
}

std::string DecoderChecker::Feed(uint8_t byte) {
    m_texts.clear();
    m_decoder.OnByteReceived(byte);
    const std::vector<std::u16string> expected = ExpectedTexts(byte);
    const CVarum2& d = m_decoder;
    char where[64];
    std::snprintf(where, sizeof where, " (byte 0x%02X)", byte);

    // Exactly one per-byte line, and it comes first.
    int perByte = 0;
    for (const auto& t : m_texts) {
        perByte += t.starts_with(u"Received byte: ") ? 1 : 0;
    }
    if (perByte != 1 || m_texts.front() != expected.front()) {
        return "not exactly one correct per-byte line first" + std::string(where);
    }

    // Bounds, and a buffer cleared past the stored bytes, the two spare bytes included.
    if (d.m_nMaxLength != kMaxLength || d.m_nHeaderLength != kHeaderLength) {
        return "m_nMaxLength or m_nHeaderLength changed" + std::string(where);
    }
    if (d.m_nLength < 0 || d.m_nLength > d.m_nMaxLength) {
        return "m_nLength out of 0..m_nMaxLength: " + std::to_string(d.m_nLength) + where;
    }
    static const uint8_t kZeros[kBufferSize] = {};
    const auto len = static_cast<size_t>(d.m_nLength);
    if (std::memcmp(d.m_buffer + len, kZeros, kBufferSize - len) != 0) {
        return "a byte at or past m_nLength is not 0" + std::string(where);
    }

    // The state rules: a completed packet never outlasts the call; the header holds only "~"
    // and at most two of them; the body always holds more than the header.
    if (d.m_nState == 0) {
        if (d.m_nLength > kHeaderLength) {
            return "header state with more than two bytes stored" + std::string(where);
        }
        for (size_t i = 0; i < len; ++i) {
            if (d.m_buffer[i] != kTilde) {
                return "header state holds a byte other than '~'" + std::string(where);
            }
        }
    } else if (d.m_nState == 1) {
        if (d.m_nLength <= kHeaderLength) {
            return "body state with no data byte stored" + std::string(where);
        }
    } else {
        return "state " + std::to_string(d.m_nState) + " after the call" + where;
    }

    // Every report's length equals the bytes in its hex text.
    for (size_t i = 0; i + 1 < m_texts.size(); ++i) {
        static constexpr std::u16string_view kLength = u"Data block received, length: ";
        if (m_texts[i].starts_with(kLength)) {
            const std::string digits = Narrow(m_texts[i].substr(kLength.size()));
            if (std::atoi(digits.c_str()) != HexGroups(m_texts[i + 1])) {
                return "report length differs from its hex text" + std::string(where);
            }
        }
    }

    // The framing rules, transition by transition.
    if (d.m_nState != m_nState || len != m_stored.size() ||
        (len > 0 && std::memcmp(d.m_buffer, m_stored.data(), len) != 0)) {
        return "framing differs from the rules: state " + std::to_string(d.m_nState) +
               " length " + std::to_string(d.m_nLength) + ", expected state " +
               std::to_string(m_nState) + " length " + std::to_string(m_stored.size()) + where;
    }
    if (m_texts != expected) {
        std::string got;
        for (const auto& t : m_texts) {
            got += "[" + Narrow(t) + "]";
        }
        std::string want;
        for (const auto& t : expected) {
            want += "[" + Narrow(t) + "]";
        }
        return "texts differ" + std::string(where) + "\n  got:  " + got + "\n  want: " + want;
    }
    if (expected.size() > 2) {
        ++m_nPackets; // a report follows the per-byte line
    }
    return {};
}

std::string DecoderChecker::FeedAll(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        std::string fault = Feed(data[i]);
        if (!fault.empty()) {
            return "at offset " + std::to_string(i) + ": " + fault;
        }
    }
    return {};
}
