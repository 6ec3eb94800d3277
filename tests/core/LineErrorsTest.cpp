// Line errors: the error marks taken out of the stream, the line settings of both modes, and the
// driver's error counts of a run.
#include "app/LineErrorText.h"
#include "app/MonitorSession.h"
#include "line/ComPortReader.h"
#include "line/SetSpeed.h"
#include "line/Varum2.h"
#include "line/WideText.h"
#include "tests/support/FixedClock.h"
#include "tests/support/LogText.h"
#include "tests/support/Pty.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <termios.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A reader that writes down what its hooks see: "41" for a data byte, "E41" for an error mark on
// the byte 41, "B" for a break mark.
class MarkRecorder final : public CComPortReader {
public:
    explicit MarkRecorder(int speed = 9600) : m_speed(speed) {}
    ~MarkRecorder() { Close(); }

    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<uint8_t> bytes() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    // Waits, at most 5 s, until the reader has counted n bytes; returns the count.
    int64_t waitForCount(int64_t n) {
        PollUntil([&] { return Counters().nBytesReceived >= n; }, 5s);
        return Counters().nBytesReceived;
    }

protected:
    void SetupDCB(DCB* pDcb) override { pDcb->BaudRate = m_speed; }
    void OnStartReading() override {}
    void OnByteReceived(uint8_t byte) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(Hex(byte));
        m_bytes.push_back(byte);
    }
    void OnLineError(uint8_t byte, bool bBreak) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back(bBreak ? "B" : "E" + Hex(byte));
    }

private:
    static std::string Hex(uint8_t b) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        return {kDigits[b >> 4], kDigits[b & 15]};
    }

    int m_speed;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<uint8_t> m_bytes;
};

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find(' ', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(ErrorMarks, TakenOutWhereverTheReadsSplitThem) {
    struct Case {
        std::vector<uint8_t> raw;
        std::string events;
    };
    const Case cases[] = {
        {{0x41, 0x00, 0x42}, "41 00 42"},
        {{0xFF, 0xFF}, "FF"},           // a data byte FF
        {{0xFF, 0x00, 0x41}, "E41 41"}, // 41 with a framing or parity error
        {{0xFF, 0x00, 0x00}, "B 00"},   // a break delivers 00
        {{0xFF, 0x00, 0xFF}, "EFF FF"}, // FF with an error is not doubled
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x7E}, "FF FF E7E 7E"},
        {{0x7E, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x7E}, "7E B 00 B 00 7E"},
        {{0xFF, 0x41}, "FF 41"}, // no mark begins so: both are data
        {{0xFF, 0x00}, ""},      // a mark cut off by the end: nothing yet
        {{0x41, 0xFF}, "41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        const std::vector<std::string> expected = Split(c.events);
        const auto dataEvents = std::count_if(expected.begin(), expected.end(),
                                              [](const std::string& e) { return e.size() == 2; });
        // Two reads, split at every position; then one read per byte.
        for (size_t cut = 0; cut <= c.raw.size() + 1; ++cut) {
            MarkRecorder reader;
            reader.SetMarkErrors(true);
            int64_t delivered = 0;
            if (cut <= c.raw.size()) {
                delivered += reader.DeliverChunk(c.raw.data(), cut);
                delivered += reader.DeliverChunk(c.raw.data() + cut, c.raw.size() - cut);
            } else {
                for (const uint8_t b : c.raw) {
                    delivered += reader.DeliverChunk(&b, 1);
                }
            }
            EXPECT_EQ(reader.events(), expected) << "cut at " << cut;
            EXPECT_EQ(delivered, dataEvents) << "cut at " << cut;
        }
        // With the marks off, every byte is data.
        MarkRecorder plain;
        EXPECT_EQ(plain.DeliverChunk(c.raw.data(), c.raw.size()),
                  static_cast<int64_t>(c.raw.size()));
        EXPECT_EQ(plain.bytes(), c.raw);
    }
}

TEST(ErrorMarks, TheLogGetsATimedLineBeforeTheMarkedByteAndTheDecoderSeesTheData) {
    FixedClock clock;
    TextCapture capture;
    CVarum2 decoder;
    decoder.SetMarkErrors(true);
    decoder.OnStartReading();
    // A packet whose text byte "H" came with a framing error, then a break; the mark is split
    // across two reads.
    const std::vector<uint8_t> first = {0x7E, 0x7E, 0x05, 0x01, 0x02, 0x00, 0x10, 0xFF};
    const std::vector<uint8_t> second = {0x00, 0x48, 0x7E, 0xFF, 0x00, 0x00};
    EXPECT_EQ(decoder.DeliverChunk(first.data(), first.size()), 7);
    EXPECT_EQ(decoder.DeliverChunk(second.data(), second.size()), 3);
    const std::u16string log = capture.joined();
    EXPECT_NE(log.find(u"Received byte: 0x10\n>>>>> 12:34:56.789 Line error at byte 0x48\n"
                       u"Received byte: 0x48\tH\nReceived byte: 0x7E\t~\n"),
              std::u16string::npos)
        << Utf16ToUtf8(log);
    EXPECT_NE(log.find(u"Data block received, length: 9\t\t7E 7E 05 01 02 00 10 48 7E \n"),
              std::u16string::npos);
    EXPECT_TRUE(log.ends_with(u"'\n>>>>> 12:34:56.789 Line break\nReceived byte: 0x00\n"))
        << Utf16ToUtf8(log);
    EXPECT_EQ(decoder.m_nPacketCount.load(), 1);
}

// The port's input flags and speed, read through the pty's master (its termios calls act on the
// slave).
struct InputFlags {
    tcflag_t iflag = 0;
    int speed = 0;
};

InputFlags ReadFlags(const TestPty& pty) {
    InputFlags f;
    termios t{};
    tcgetattr(pty.master(), &t);
    f.iflag = t.c_iflag;
    GetLineSpeed(pty.master(), &f.speed);
    return f;
}

TEST(ErrorMarks, TheFlagsOfBothModesReadBack) {
    for (const bool marks : {false, true}) {
        SCOPED_TRACE(marks ? "--mark-errors" : "default");
        TestPty pty;
        ASSERT_TRUE(pty.ok());
        // A port left by another program with every flag that matters set.
        termios t{};
        tcgetattr(pty.master(), &t);
        t.c_iflag |= INPCK | PARMRK | IGNPAR | IGNBRK | BRKINT;
        tcsetattr(pty.master(), TCSANOW, &t);

        CVarum2 reader;
        reader.m_nBaudRate = 57600;
        reader.SetMarkErrors(marks);
        ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
        const InputFlags f = ReadFlags(pty);
        EXPECT_EQ(f.speed, 57600);
        EXPECT_EQ((f.iflag & INPCK) != 0, marks);
        EXPECT_EQ((f.iflag & PARMRK) != 0, marks);
        EXPECT_EQ(f.iflag & (IGNBRK | BRKINT), 0u);
        if (marks) {
            EXPECT_EQ(f.iflag & IGNPAR, 0u);
        }
        reader.Close();
    }
}

TEST(ErrorMarks, EveryByteValueCrossesAPtyUnchangedWithTheMarksOn) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    MarkRecorder reader;
    reader.SetMarkErrors(true);
    ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
    std::vector<uint8_t> sent;
    for (int round = 0; round < 4; ++round) {
        for (int b = 0; b < 256; ++b) {
            sent.push_back(static_cast<uint8_t>(b));
        }
        sent.push_back(0xFF); // runs of FF, which the line discipline doubles
    }
    pty.send(sent);
    // The count is of data bytes: every FF came in doubled.
    EXPECT_EQ(reader.waitForCount(static_cast<int64_t>(sent.size())),
              static_cast<int64_t>(sent.size()));
    reader.Close();
    EXPECT_EQ(reader.bytes(), sent);
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

TEST(LineErrorCounts, TheTallyKeepsTheGrowthSinceTheStart) {
    auto counts = [](int64_t frame, int64_t parity, int64_t overrun, int64_t buf, int64_t brk) {
        return LineErrorCounts{frame, parity, overrun, buf, brk};
    };
    CLineErrorTally tally;
    tally.Begin(0, counts(100, 7, 3, 1, 2));
    EXPECT_TRUE(tally.Counted());
    EXPECT_FALSE(tally.Since().Any());
    tally.Update(0, counts(112, 7, 4, 1, 2));
    EXPECT_EQ(tally.Since(), counts(12, 0, 1, 0, 0));
    tally.Update(EIO, counts(0, 0, 0, 0, 0)); // the port is gone: the latest counts stay
    EXPECT_EQ(tally.Since(), counts(12, 0, 1, 0, 0));
    tally.Update(0, counts(5, 0, 0, 0, 1)); // a replugged adapter counts from 0 again
    EXPECT_EQ(tally.Since(), counts(17, 0, 1, 0, 1));

    const SYSTEMTIME t{2025, 3, 3, 5, 9, 5, 3, 42};
    EXPECT_EQ(FormatLineErrorsLine(t, u"ttyUSB0", tally),
              u"\n***** 09:05:03.042 ttyUSB0 line errors: framing 17, parity 0, overrun 1, "
              u"buffer overrun 0, breaks 1 *****\n");
    EXPECT_EQ(FormatLineErrorStatus(true, counts(17, 2, 1, 4, 1)),
              "errors: framing 17, parity 2, overrun 5");

    // No line where the driver counts nothing, or keeps no counts.
    CLineErrorTally clean;
    clean.Begin(0, counts(100, 7, 3, 1, 2));
    clean.Update(0, counts(100, 7, 3, 1, 2));
    EXPECT_EQ(FormatLineErrorsLine(t, u"ttyS0", clean), u"");
    for (const int err : {ENOTTY, EINVAL}) {
        CLineErrorTally none;
        none.Begin(err, {});
        none.Update(0, counts(1, 1, 1, 1, 1));
        EXPECT_FALSE(none.Counted());
        EXPECT_EQ(FormatLineErrorsLine(t, u"pts/1", none), u"");
        EXPECT_EQ(FormatLineErrorStatus(none.Counted(), none.Since()), "errors: n/a");
    }
}

TEST(LineErrorCounts, APtyKeepsNoCountsSoNoLineIsLogged) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    FixedClock clock;
    TextCapture capture;
    CVarum2 reader;
    CMonitorSession session(reader);
    ASSERT_EQ(session.Start(Utf8ToUtf16(pty.portName()), 9600), u"");
    EXPECT_FALSE(session.Snapshot().bLineErrorsCounted);
    session.Stop();
    const std::u16string log = capture.joined();
    EXPECT_TRUE(log.ends_with(u" port closed (speed 9600)-----\n")) << Utf16ToUtf8(log);
    EXPECT_EQ(log.find(u"*****"), std::u16string::npos);
}

} // namespace
