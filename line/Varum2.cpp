#include "line/Varum2.h"

#include "line/ErrorMarks.h"
#include "line/Framing.h"
#include "line/LogSink.h"

#include <cstring>
#include <utility>

namespace {

using framing::kBrace;
using framing::kBracket;
using framing::kCaret;
using framing::kTilde;
constexpr char16_t kHex[] = u"0123456789ABCDEF";

} // namespace

CVarum2::CVarum2() = default;

CVarum2::~CVarum2() {
    Close();
}

void CVarum2::SetupDCB(DCB* pDcb) {
    SetListenOnly(pDcb, m_nBaudRate);
}

void CVarum2::OnStartReading() {
    m_nState = kStateHeader;
    m_bPacketMarked = false;
    // Every byte at or past m_nLength is 0 already, so clearing the stored ones clears the buffer.
    std::memset(m_buffer, 0, static_cast<size_t>(m_nLength));
    m_nLength = 0;
}

void CVarum2::Store(uint8_t value) {
    m_buffer[m_nLength++] = value;
}

void CVarum2::OnByteReceived(uint8_t byte) {
    // "Received byte: 0x%02X%s\n", the suffix a tab and the character for 0x20..0x7F.
    WriteLogComposed<32>([byte](char16_t* p) {
        static constexpr std::u16string_view kPrefix = u"Received byte: 0x";
        p += kPrefix.copy(p, kPrefix.size());
        *p++ = kHex[byte >> 4];
        *p++ = kHex[byte & 0x0F];
        if (byte >= 0x20 && byte <= 0x7F) {
            *p++ = u'\t';
            *p++ = static_cast<char16_t>(byte);
        }
        *p++ = u'\n';
        return p;
    });

    // A marked byte belongs to the packet if the packet has begun once the byte is handled: a byte
    // that restarts the header search clears the mark again below.
    m_bPacketMarked = m_bPacketMarked || std::exchange(m_bMarkPending, false);

    if (m_nState == kStateHeader) {
        if (byte == kTilde) {
            if (m_nLength < m_nHeaderLength) {
                Store(byte);
            } // a third "~" and later ones are dropped
        } else if (m_nLength == m_nHeaderLength) {
            Store(byte);
            WriteLog(u"\tHeader + 1st data byte received\n");
            m_nState = kStateBody;
        } else {
            OnStartReading();
        }
    } else if (m_nState == kStateBody) {
        uint8_t value = byte;
        // The rule looks at the byte stored last, already decoded.
        if (m_buffer[m_nLength - 1] == kBrace && (byte == kCaret || byte == kBracket)) {
            value = (byte == kCaret) ? kTilde : kBrace;
            --m_nLength;
        }
        Store(value);
        if (m_nLength >= m_nMaxLength || byte == kTilde) {
            m_nState = kStateComplete;
        }
    }

    if (m_nState == kStateComplete) {
        const bool bCut = byte != kTilde;
        WriteReport(bCut);
        m_nLastPacketTicks.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
        if (bCut) {
            m_nCutCount.fetch_add(1, std::memory_order_relaxed);
        }
        m_nPacketCount.fetch_add(1, std::memory_order_relaxed);
        OnStartReading();
    }
}

void CVarum2::OnLineError(uint8_t byte, bool bBreak) {
    WriteLog(FormatErrorMarkLine(byte, bBreak));
    m_bMarkPending = true;
}

namespace {

// Small formatters for the report: it is written for every packet, so it avoids printf and
// allocation. Each returns the position after what it wrote.
char16_t* Put(char16_t* p, std::u16string_view text) {
    return p + text.copy(p, text.size());
}

char16_t* PutDecimal(char16_t* p, unsigned value, int minDigits = 1) {
    char16_t digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < minDigits) {
        digits[n++] = u'0';
    }
    while (n > 0) {
        *p++ = digits[--n];
    }
    return p;
}

char16_t* PutHex(char16_t* p, uint8_t value) {
    *p++ = kHex[value >> 4];
    *p++ = kHex[value & 0x0F];
    return p;
}

// "name: %d (0x%02X)"
char16_t* PutField(char16_t* p, std::u16string_view name, uint8_t value) {
    p = Put(p, name);
    p = PutDecimal(p, value);
    p = Put(p, u" (0x");
    p = PutHex(p, value);
    return Put(p, u")");
}

} // namespace

void CVarum2::WriteReport(bool bCut) {
    const timespec now = GetRealTime();
    GetLocalTimeAt(now, &m_stPacketTime);
    const int n = m_nLength;
    if (m_pPacketSink != nullptr) {
        m_pPacketSink->WritePacket({now, m_buffer, static_cast<size_t>(n), bCut, m_bPacketMarked});
    }
    char16_t line[256];
    char16_t* p = Put(line, u"========================================\n");
    p = PutDecimal(p, m_stPacketTime.wHour, 2);
    *p++ = u':';
    p = PutDecimal(p, m_stPacketTime.wMinute, 2);
    *p++ = u':';
    p = PutDecimal(p, m_stPacketTime.wSecond, 2);
    *p++ = u'.';
    p = PutDecimal(p, m_stPacketTime.wMilliseconds, 3);
    *p++ = u'\n';
    WriteLog(std::u16string_view(line, static_cast<size_t>(p - line)));

    p = Put(line, u"Data block received, length: ");
    p = PutDecimal(p, static_cast<unsigned>(n));
    p = Put(p, u"\t\t");
    WriteLog(std::u16string_view(line, static_cast<size_t>(p - line)));

    p = m_text;
    for (int i = 0; i < n; ++i) {
        p = PutHex(p, m_buffer[i]);
        *p++ = u' ';
    }
    WriteLog(std::u16string_view(m_text, static_cast<size_t>(p - m_text)));
    WriteLog(u"\n");

    // The five header fields are read whatever the length: past it they are 0.
    p = PutField(line, u"\tpacket len: ", m_buffer[2]);
    p = PutField(p, u", src addr: ", m_buffer[3]);
    p = PutField(p, u", dst addr: ", m_buffer[4]);
    p = PutField(p, u", flags: ", m_buffer[5]);
    p = PutField(p, u", op code: ", m_buffer[6]);
    *p++ = u'\n';
    WriteLog(std::u16string_view(line, static_cast<size_t>(p - line)));

    if (n > 7) {
        WriteLog(u"\tpacket text: '");
        p = m_text;
        for (int i = 7; i < n; ++i) {
            *p++ = m_buffer[i] < 0x20 ? u' ' : static_cast<char16_t>(m_buffer[i]);
        }
        WriteLog(std::u16string_view(m_text, static_cast<size_t>(p - m_text)));
        WriteLog(u"'\n");
    }
}
