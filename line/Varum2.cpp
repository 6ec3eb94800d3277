#include "line/Varum2.h"

#include "app/LogWriter.h"
#include "line/WideText.h"

#include <cstring>

namespace {

constexpr uint8_t kTilde = 0x7E;   // "~": header and end of packet
constexpr uint8_t kBrace = 0x7D;   // "}": first half of an escape pair
constexpr uint8_t kCaret = 0x5E;   // "}^" stands for "~"
constexpr uint8_t kBracket = 0x5D; // "}]" stands for "}"
constexpr char16_t kHex[] = u"0123456789ABCDEF";

} // namespace

CVarum2::CVarum2() {
    m_strReport.reserve(3 * 4098 + 64);
}

CVarum2::~CVarum2() {
    Close();
}

void CVarum2::SetupDCB(DCB* pDcb) {
    pDcb->BaudRate = m_nBaudRate;
    pDcb->fBinary = 1;
    pDcb->fParity = 0;
    pDcb->fOutxCtsFlow = 0;
    pDcb->fOutxDsrFlow = 0;
    pDcb->fDtrControl = DTR_CONTROL_DISABLE;
    pDcb->fDsrSensitivity = 0;
    pDcb->fTXContinueOnXoff = 1;
    pDcb->fOutX = 0;
    pDcb->fInX = 0;
    pDcb->fErrorChar = 0;
    pDcb->fNull = 0;
    pDcb->fRtsControl = RTS_CONTROL_DISABLE;
    pDcb->fAbortOnError = 0;
    pDcb->XonLim = 0;
    pDcb->XoffLim = 4096;
    pDcb->ByteSize = 8;
    pDcb->Parity = NOPARITY;
    pDcb->StopBits = ONESTOPBIT;
    pDcb->XonChar = 0;
    pDcb->XoffChar = 0;
    pDcb->ErrorChar = 0;
}

void CVarum2::OnStartReading() {
    m_nState = 0;
    m_nLength = 0;
    std::memset(m_buffer, 0, 4098);
}

void CVarum2::Store(uint8_t value) {
    m_buffer[m_nLength++] = value;
}

void CVarum2::OnByteReceived(uint8_t byte) {
    // "Received byte: 0x%02X%s\n", the suffix a tab and the character for 0x20..0x7F.
    static constexpr std::u16string_view kPrefix = u"Received byte: 0x";
    char16_t line[32];
    size_t len = kPrefix.size();
    kPrefix.copy(line, len);
    line[len++] = kHex[byte >> 4];
    line[len++] = kHex[byte & 0x0F];
    if (byte >= 0x20 && byte <= 0x7F) {
        line[len++] = u'\t';
        line[len++] = static_cast<char16_t>(byte);
    }
    line[len++] = u'\n';
    WriteLog(std::u16string_view(line, len));

    if (m_nState == 0) {
        if (byte == kTilde) {
            if (m_nLength < m_nHeaderLength) {
                Store(byte);
            } // a third "~" and later ones are dropped
        } else if (m_nLength == m_nHeaderLength) {
            Store(byte);
            WriteLog(u"\tHeader + 1st data byte received\n");
            m_nState = 1;
        } else {
            OnStartReading();
        }
    } else if (m_nState == 1) {
        uint8_t value = byte;
        // The rule looks at the byte stored last, already decoded.
        if (m_buffer[m_nLength - 1] == kBrace && (byte == kCaret || byte == kBracket)) {
            value = (byte == kCaret) ? kTilde : kBrace;
            --m_nLength;
        }
        Store(value);
        if (m_nLength >= m_nMaxLength || byte == kTilde) {
            m_nState = 2;
        }
    }

    if (m_nState == 2) {
        WriteReport();
        m_nPacketCount.fetch_add(1, std::memory_order_relaxed);
        OnStartReading();
    }
}

void CVarum2::WriteReport() {
    GetLocalTime(&m_stPacketTime);
    const int n = m_nLength;
    WriteLog(FormatText("========================================\n%02d:%02d:%02d.%03d\n",
                        m_stPacketTime.wHour, m_stPacketTime.wMinute, m_stPacketTime.wSecond,
                        m_stPacketTime.wMilliseconds));
    WriteLog(FormatText("Data block received, length: %d\t\t", n));

    m_strReport.clear();
    for (int i = 0; i < n; ++i) {
        m_strReport.push_back(kHex[m_buffer[i] >> 4]);
        m_strReport.push_back(kHex[m_buffer[i] & 0x0F]);
        m_strReport.push_back(u' ');
    }
    WriteLog(m_strReport);
    WriteLog(u"\n");

    const int len = m_buffer[2], src = m_buffer[3], dst = m_buffer[4], flags = m_buffer[5],
              op = m_buffer[6];
    WriteLog(FormatText("\tpacket len: %d (0x%02X), src addr: %d (0x%02X), dst addr: %d (0x%02X), "
                        "flags: %d (0x%02X), op code: %d (0x%02X)\n",
                        len, len, src, src, dst, dst, flags, flags, op, op));
    if (n > 7) {
        WriteLog(u"\tpacket text: '");
        m_strReport.clear();
        for (int i = 7; i < n; ++i) {
            m_strReport.push_back(m_buffer[i] < 0x20 ? u' ' : static_cast<char16_t>(m_buffer[i]));
        }
        WriteLog(m_strReport);
        WriteLog(u"'\n");
    }
}
