// Finding the line's speed, fed through the reader's seam (the error marks taken out by the
// sample collector) with what a modelled UART receiver makes of a line.
#include "app/SpeedReport.h"
#include "line/LineSpeeds.h"
#include "line/PortSpeedSource.h"
#include "line/SetSpeed.h"
#include "line/SpeedDetector.h"
#include "line/WideText.h"
#include "tests/core/UartModel.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <sys/eventfd.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using uart::Flag;
using uart::Received;

// The model itself, checked by hand. Bit positions below are in the sender's bit times.
TEST(UartModel, HandCheckedFrames) {
    struct Case {
        const char* why;
        int sender;
        int receiver;
        std::vector<uint8_t> sent;
        std::vector<std::pair<uint8_t, Flag>> expected;
    };
    const Case cases[] = {
        {"same speed", 9600, 9600, {0x41, 0x7E}, {{0x41, Flag::None}, {0x7E, Flag::None}}},
        // Samples at 0.25 + 0.5k: start 0, then b0 b1 b1 d1 d1 d2 d2 d3 (0 0 0 1 1 1 1 1), stop d3
        // = 1. The next edge is d7 at 8: start, then d7 (0), the stop bit and idle.
        {"receiver twice as fast", 9600, 19200, {0x7E}, {{0xF8, Flag::None}, {0xFE, Flag::None}}},
        // Samples at 0.75 + 1.5k: d1 d2 d4 d5 d7 (all 0), stop (1), then the second frame's d0 (1)
        // and d1 (0): 0x60; the stop sample at 14.25 is its d3, 0. The next edge is its d7 at 18,
        // after which every sample is idle.
        {"receiver 1.5 times slower",
         14400,
         9600,
         {0x41, 0x41},
         {{0x60, Flag::Frame}, {0xFF, Flag::None}}},
        {"slower receiver, all ones", 14400, 9600, {0xFF}, {{0xFF, Flag::None}}},
        // Nine low bits last 108 of the receiver's bits: all its samples read 0.
        {"a zero byte to a fast receiver", 9600, 115200, {0x00}, {{0x00, Flag::Break}}},
        // The whole frame passes within the receiver's start bit.
        {"a zero byte to a slow receiver", 115200, 9600, {0x00}, {{0xFF, Flag::None}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        uart::Line line(c.sender);
        line.Send(c.sent);
        line.Idle(uart::kTicksPerSecond / 100);
        const std::vector<Received> heard = uart::Receive(line, c.receiver, 0, line.End());
        std::vector<std::pair<uint8_t, Flag>> got(heard.size());
        std::transform(heard.begin(), heard.end(), got.begin(),
                       [](const Received& r) { return std::pair(r.byte, r.flag); });
        EXPECT_EQ(got, c.expected);
    }
    // As the line discipline marks them.
    const std::vector<Received> marked = {
        {0x41, Flag::None, 0}, {0xFF, Flag::None, 0}, {0x60, Flag::Frame, 0}, {0, Flag::Break, 0}};
    EXPECT_EQ(uart::Marked(marked),
              (std::vector<uint8_t>{0x41, 0xFF, 0xFF, 0xFF, 0x00, 0x60, 0xFF, 0x00, 0x00}));
}

TEST(SpeedDetection, WellFormedPacketsByTheDecodersRules) {
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    struct Case {
        std::string stream;
        int64_t packets;
        int64_t packetBytes;
    };
    const Case cases[] = {
        {"~~\x05\x01\x02\x03\x10HI~", 1, 10},
        {"xx~~~~\x05\x01\x02\x03\x10~yy", 1, 8}, // extra "~" before the data are not in it
        {"~~\x05\x01\x02\x03\x10}^}]~", 1, 12},  // both escapes
        {"~~\x05\x01\x02\x03\x10}x~", 0, 0},     // "}" before anything else
        {"~~\x05\x01\x02\x03\x10}~", 0, 0},      // "}" before the closing "~"
        {"~~\x05\x01~", 0, 0},                   // too short for the header fields
        // A lone "~" resets; a closing "~" does not count towards the next header.
        {"~A~~\x05\x01\x02\x03\x10~~\x05\x01\x02\x03\x10Z~", 1, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        const PacketTally t = CountWellFormedPackets(bytes(c.stream));
        EXPECT_EQ(t.nPackets, c.packets);
        EXPECT_EQ(t.nPacketBytes, c.packetBytes);
    }
    // Cut at 4098 bytes without a closing "~": no packet.
    std::vector<uint8_t> longOne = bytes("~~\x05\x01\x02\x03\x10");
    longOne.resize(4098, 'a');
    longOne.push_back('~');
    EXPECT_EQ(CountWellFormedPackets(longOne).nPackets, 0);
    longOne.erase(longOne.end() - 2);
    EXPECT_EQ(CountWellFormedPackets(longOne).nPackets, 1);
}

enum class Content { Packets, RandomBytes, RandomLevels, Silence };

// Appends packets to the line until it reaches until, with idle gaps of 0 to 3 bit times
// between them.
void SendPackets(uart::Line& line, int speed, std::mt19937& rng, int64_t until) {
    static const std::string kText = "HOME 12 GUEST 07 ~} 0123456789";
    std::uniform_int_distribution<int> textLength(0, 12);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(kText.size()) - 1);
    std::uniform_int_distribution<int> gap(0, 3);
    std::uniform_int_distribution<int> field(0, 255);
    while (line.End() < until) {
        std::vector<uint8_t> body = {static_cast<uint8_t>(textLength(rng)), 0x01, 0x02, 0x00,
                                     static_cast<uint8_t>(field(rng))};
        for (int i = textLength(rng); i > 0; --i) {
            body.push_back(static_cast<uint8_t>(kText[static_cast<size_t>(pick(rng))]));
        }
        std::vector<uint8_t> packet = {0x7E, 0x7E};
        for (const uint8_t b : body) {
            if (b == 0x7E || b == 0x7D) {
                packet.push_back(0x7D);
                packet.push_back(b == 0x7E ? 0x5E : 0x5D);
            } else {
                packet.push_back(b);
            }
        }
        packet.push_back(0x7E);
        line.Send(packet);
        line.Idle(gap(rng) * uart::BitTicks(speed));
    }
}

// The listening part of the detection, played by the model: a line sent at one speed, heard by a
// receiver at the speed asked for, marked as the line discipline marks it, handed over in the
// chunks of 1 ms reads, and gathered as the port source gathers it.
class ModelSource final : public CSpeedSource {
public:
    ModelSource(int speed, Content content, bool driverCounts = false)
        : m_speed(speed), m_content(content), m_bDriverCounts(driverCounts) {}

    int listens = 0;
    int refuse = 0;        // this speed is refused by the "driver"
    int stopAtListen = -1; // the listen (0-based) at which the user stops it
    int loseAtListen = -1; // the listen from which on the port is gone

    bool Listen(int nSpeed, const ListenLimits& limits, SpeedSample* pSample) override {
        const int listen = listens++;
        if (listen == stopAtListen) {
            return false;
        }
        *pSample = SpeedSample();
        if (loseAtListen >= 0 && listen >= loseAtListen) {
            pSample->nError = EIO;
            pSample->bLost = true;
            return true;
        }
        if (nSpeed == refuse) {
            pSample->nError = EINVAL;
            return true;
        }
        const int64_t dwell = limits.nDwellMs * uart::kTicksPerSecond / 1000;
        // Listening begins somewhere inside the traffic.
        const int64_t from =
            std::uniform_int_distribution<int64_t>(0, 200 * uart::BitTicks(m_speed))(m_rng);
        const std::vector<Received> heard =
            uart::Receive(MakeLine(from + dwell), nSpeed, from, from + dwell);

        CSampleCollector collector(limits);
        const int64_t chunk = uart::kTicksPerSecond / 1000;
        int64_t stoppedAt = from + dwell;
        size_t i = 0;
        while (i < heard.size()) {
            const int64_t readAt = from + ((heard[i].at - from) / chunk + 1) * chunk;
            std::vector<Received> read;
            for (; i < heard.size() && heard[i].at < readAt; ++i) {
                read.push_back(heard[i]);
                if (m_bDriverCounts) {
                    pSample->counts.nFrame += heard[i].flag == Flag::Frame ? 1 : 0;
                    pSample->counts.nBreak += heard[i].flag == Flag::Break ? 1 : 0;
                }
            }
            const std::vector<uint8_t> marked = uart::Marked(read);
            collector.AddChunk(marked.data(), marked.size());
            if (collector.Enough()) {
                stoppedAt = std::min(readAt, from + dwell);
                break;
            }
        }
        const LineErrorCounts counts = pSample->counts;
        *pSample = std::move(collector.Sample());
        pSample->bCounted = m_bDriverCounts;
        pSample->counts = counts;
        pSample->dSeconds =
            static_cast<double>(stoppedAt - from) / static_cast<double>(uart::kTicksPerSecond);
        return true;
    }

private:
    uart::Line MakeLine(int64_t until) {
        uart::Line line(m_speed);
        std::uniform_int_distribution<int> byte(0, 255);
        std::uniform_int_distribution<int> gap(0, 3);
        switch (m_content) {
        case Content::Packets:
            SendPackets(line, m_speed, m_rng, until);
            break;
        case Content::RandomBytes:
        case Content::RandomLevels:
            while (line.End() < until) {
                // Random levels: random stop bits too, and no gaps.
                const bool levels = m_content == Content::RandomLevels;
                line.Send(static_cast<uint8_t>(byte(m_rng)), levels ? byte(m_rng) < 128 : true);
                line.Idle(levels ? 0 : gap(m_rng) * uart::BitTicks(m_speed));
            }
            break;
        case Content::Silence:
            break;
        }
        return line;
    }

    int m_speed;
    Content m_content;
    bool m_bDriverCounts;
    std::mt19937 m_rng{20250305};
};

// Below 1200 bit/s a second carries too few packets: listen long enough for about 100 bytes.
ListenLimits LimitsFor(int speed) {
    ListenLimits limits;
    limits.nDwellMs = std::max<int64_t>(1000, 100 * 10 * 1000 / speed);
    return limits;
}

TEST(SpeedDetection, NamesTheSpeedThatThePacketsWereSentAt) {
    for (const bool driverCounts : {false, true}) {
        for (const int speed : kLineSpeeds) {
            SCOPED_TRACE(testing::Message() << speed << (driverCounts ? " counted" : " marked"));
            ModelSource source(speed, Content::Packets, driverCounts);
            const SpeedDetection d = DetectSpeed(source, LimitsFor(speed), nullptr);
            EXPECT_EQ(d.verdict, SpeedVerdict::Clear);
            EXPECT_EQ(d.nBestSpeed, speed);
            ASSERT_EQ(d.ranked.size(), kLineSpeeds.size());
            const SpeedScore& best = d.ranked.front();
            EXPECT_GT(best.nPackets, 1);
            // Only a speed within a UART's tolerance reads the same packets.
            for (size_t i = 1; i < d.ranked.size(); ++i) {
                const SpeedScore& s = d.ranked[i];
                if (s.nSpeed != d.nTwinSpeed) {
                    EXPECT_LT(s.dScore, best.dScore / 2) << s.nSpeed;
                }
            }
            if (speed == 56000 || speed == 57600) {
                EXPECT_EQ(d.nTwinSpeed, speed == 56000 ? 57600 : 56000);
            } else {
                EXPECT_EQ(d.nTwinSpeed, 0);
            }
        }
    }
}

TEST(SpeedDetection, NoVerdictForASilentLineOrNoise) {
    struct Case {
        const char* why;
        Content content;
        int speed;
        SpeedVerdict verdict;
    };
    const Case cases[] = {
        {"silence", Content::Silence, 9600, SpeedVerdict::Silent},
        {"random bytes sent at 9600", Content::RandomBytes, 9600, SpeedVerdict::NoEvidence},
        {"random bytes sent at 115200", Content::RandomBytes, 115200, SpeedVerdict::NoEvidence},
        {"random levels", Content::RandomLevels, 38400, SpeedVerdict::NoEvidence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ModelSource source(c.speed, c.content);
        const SpeedDetection d = DetectSpeed(source, LimitsFor(110), nullptr);
        EXPECT_EQ(d.verdict, c.verdict);
        EXPECT_EQ(d.ranked.size(), kLineSpeeds.size());
    }
}

TEST(SpeedDetection, ARefusedSpeedScoresNothingAndAStopEndsAtOnce) {
    ModelSource refusing(9600, Content::Packets);
    refusing.refuse = 110;
    std::vector<int> told;
    const SpeedDetection d =
        DetectSpeed(refusing, LimitsFor(9600), [&](size_t, int speed) { told.push_back(speed); });
    EXPECT_EQ(told, std::vector<int>(kLineSpeeds.begin(), kLineSpeeds.end()));
    EXPECT_EQ(d.verdict, SpeedVerdict::Clear);
    EXPECT_EQ(d.nBestSpeed, 9600);
    EXPECT_EQ(d.ranked.back().nSpeed, 110);
    EXPECT_EQ(d.ranked.back().nError, EINVAL);

    ModelSource stopped(9600, Content::Packets);
    stopped.stopAtListen = 3;
    EXPECT_EQ(DetectSpeed(stopped, LimitsFor(9600), nullptr).verdict, SpeedVerdict::Interrupted);
    EXPECT_EQ(stopped.listens, 4);
}

// Packets at 9600 bit/s, heard in full there, and the port gone at the next speed: the speeds not
// heard would leave 9600 without a rival.
TEST(SpeedDetection, ALostPortEndsItWithoutAVerdict) {
    ModelSource losing(9600, Content::Packets);
    const auto at9600 = std::find(kLineSpeeds.begin(), kLineSpeeds.end(), 9600);
    losing.loseAtListen = static_cast<int>(at9600 - kLineSpeeds.begin()) + 1;
    const SpeedDetection d = DetectSpeed(losing, LimitsFor(9600), nullptr);
    EXPECT_EQ(d.verdict, SpeedVerdict::PortLost);
    EXPECT_EQ(losing.listens, losing.loseAtListen + 1) << "listening goes on after the loss";
    EXPECT_EQ(d.nLostSpeed, *(at9600 + 1));
    EXPECT_EQ(d.nLostError, EIO);
    ASSERT_EQ(d.ranked.size(), static_cast<size_t>(losing.listens));
    EXPECT_EQ(d.ranked.front().nSpeed, 9600); // the table shows what was heard
    EXPECT_EQ(FormatSpeedVerdict(d), "The port was lost while listening at " +
                                         std::to_string(d.nLostSpeed) +
                                         " bit/s (Input/output error): no verdict.\n");
}

// The real source on a pty: the speed changes in place with the marks on, a data byte FF comes
// back single, nothing is transmitted, and the stop descriptor ends listening at once.
TEST(PortSpeedSource, ListensWithTheMarksOnAndStopsWhenTold) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stop, 0);
    CPortSpeedSource source(stop);
    ASSERT_EQ(source.Open(Utf8ToUtf16(pty.portName())), 0);

    ListenLimits limits;
    limits.nDwellMs = 20000; // ended by enough bytes long before
    limits.nEnoughBytes = 64;
    std::atomic<bool> listening{true};
    std::thread line([&] {
        // The source throws away what came before it settled: keep the line busy.
        while (listening) {
            pty.send(std::vector<uint8_t>{0xFF, 0x41});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (const int speed : {9600, 57600}) {
        SCOPED_TRACE(speed);
        SpeedSample sample;
        ASSERT_TRUE(source.Listen(speed, limits, &sample));
        EXPECT_EQ(sample.nError, 0);
        EXPECT_FALSE(sample.bCounted); // a pty keeps no counts
        EXPECT_EQ(sample.nMarkedErrors + sample.nMarkedBreaks, 0);
        ASSERT_GE(sample.bytes.size(), limits.nEnoughBytes);
        for (size_t i = 1; i < sample.bytes.size(); ++i) {
            EXPECT_NE(sample.bytes[i], sample.bytes[i - 1]) << "at " << i; // FF and 41 alternate
        }
        termios t{};
        tcgetattr(pty.master(), &t);
        EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), static_cast<tcflag_t>(INPCK | PARMRK));
        EXPECT_EQ(t.c_iflag & (IGNPAR | IGNBRK | BRKINT), 0u);
        int back = 0;
        EXPECT_EQ(GetLineSpeed(pty.master(), &back), 0);
        EXPECT_EQ(back, speed);
    }
    listening = false;
    line.join();

    const uint64_t one = 1;
    ASSERT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    SpeedSample sample;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(source.Listen(9600, limits, &sample));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(pty.drainTransmitted().empty());
    close(stop);
}

} // namespace
