// The decoder of the scoreboard's RS485 line: supplies the line settings, writes a line for every
// received byte, cuts the stream into packets ("~~" header, "}^" and "}]" escapes, a closing "~",
// at most 4098 bytes) and writes a report for every complete packet. It never rejects a packet
// and never validates the header fields: it listens and logs.
#pragma once

#include "line/ComPortReader.h"
#include "line/Framing.h"
#include "line/PacketSink.h"
#include "line/SystemTime.h"

#include <atomic>
#include <chrono>
#include <cstdint>

class CVarum2 final : public CComPortReader {
public:
    CVarum2();
    ~CVarum2();

    void SetupDCB(DCB* pDcb) override;
    // The reset: header state, empty and cleared buffer.
    void OnStartReading() override;
    void OnByteReceived(uint8_t byte) override;
    // Writes the error mark's line (FormatErrorMarkLine) before the byte's own line.
    void OnLineError(uint8_t byte, bool bBreak) override;

    // Who gets a record of every reported packet (nullptr, the default: nobody). Set only while
    // no bytes are being decoded.
    void SetPacketSink(CPacketSink* pSink) { m_pPacketSink = pSink; }

    // The states of the framing.
    static constexpr int32_t kStateHeader = 0;   // gathering the "~~" header
    static constexpr int32_t kStateBody = 1;     // storing the packet, escapes decoded
    static constexpr int32_t kStateComplete = 2; // the packet is whole: report, then reset

    SYSTEMTIME m_stPacketTime{};
    int32_t m_nState = kStateHeader;
    int32_t m_nMaxLength = framing::kMaxLength;
    int32_t m_nHeaderLength = framing::kHeaderLength;
    int32_t m_nLength = 0;
    uint8_t m_buffer[4100]{};
    int32_t m_nBaudRate = 115200;
    int32_t m_nPeriod = 0;
    double m_dMainTime = 0.0;
    double m_dBreakTime = 0.0;

    // Packets reported since construction, for a status display; readable from any thread.
    std::atomic<int64_t> m_nPacketCount{0};
    // Of those, the packets cut at the length limit rather than closed by "~".
    std::atomic<int64_t> m_nCutCount{0};
    // When the last packet was reported, on the steady clock (time_since_epoch, in its ticks);
    // 0 until the first one.
    std::atomic<std::chrono::steady_clock::rep> m_nLastPacketTicks{0};

private:
    void Store(uint8_t value);
    // bCut: the packet ended at the length limit, not by a closing "~".
    void WriteReport(bool bCut);

    char16_t m_text[3 * 4098]; // the report's hex text and packet text
    CPacketSink* m_pPacketSink = nullptr;
    bool m_bMarkPending = false;  // a line error was marked on the byte that comes next
    bool m_bPacketMarked = false; // one was marked on a byte since the packet began
};
