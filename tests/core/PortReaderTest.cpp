#include "line/ComPortReader.h"
#include "line/LineSpeeds.h"
#include "line/LogSink.h"
#include "line/SetSpeed.h"
#include "line/StatusCode.h"
#include "line/TtyPort.h"
#include "line/WideText.h"
#include "tests/support/Cpu.h"
#include "tests/support/LogText.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A reader that records what its hooks see. OnStartReading can be held, so that a test can put a
// burst on the line before the first wait.
class RecordingReader final : public CComPortReader {
public:
    ~RecordingReader() { Close(); }

    int32_t speed = 9600;
    std::atomic<int> starts{0};
    std::atomic<int> byteDelayUs{0};

    void holdStart() { m_held = true; }
    void releaseStart() {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_cv.notify_all();
    }
    std::vector<uint8_t> bytes() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    // Waits (bounded) until the counters show at least n bytes; returns them.
    ReaderCounters waitForCount(int64_t n) {
        PollUntil([&] { return Counters().nBytesReceived >= n; });
        return Counters();
    }

protected:
    void SetupDCB(DCB* pDcb) override { pDcb->BaudRate = speed; }
    void OnStartReading() override {
        ++starts;
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_held; });
    }
    void OnByteReceived(uint8_t byte) override {
        {
            std::lock_guard lock(m_mutex);
            m_bytes.push_back(byte);
        }
        if (const int us = byteDelayUs.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held = false;
    std::vector<uint8_t> m_bytes;
};

void ExpectClosed(RecordingReader& reader) {
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_FALSE(reader.HasThread());
    EXPECT_EQ(reader.Counters(), ReaderCounters{});
}

TEST(PortReader, FailuresLeaveTheReaderClosed) {
    struct Case {
        std::u16string name;
        int32_t code;
    };
    const Case cases[] = {
        {u"ttyNoSuchPort", StatusFromErrno(ENOENT)},
        {u"", StatusFromErrno(EINVAL)},
        {u"/dev/null", StatusFromErrno(EINVAL)},
        {u"../etc/passwd", StatusFromErrno(EINVAL)},
        {u"pts/../../etc/passwd", StatusFromErrno(EINVAL)},
        {u"null", StatusFromErrno(ENOTTY)}, // exists, but is no terminal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        RecordingReader reader;
        EXPECT_EQ(reader.Open(c.name), c.code);
        EXPECT_EQ(reader.DevicePath(), u"/dev/" + c.name);
        EXPECT_EQ(reader.starts, 0);
        ExpectClosed(reader);
    }
    EXPECT_EQ(StatusFromErrno(ENOENT), static_cast<int32_t>(0x80070002u));
    EXPECT_EQ(StatusFromErrno(EACCES), static_cast<int32_t>(0x8007000Du));
    EXPECT_EQ(StatusFromErrno(EBUSY), static_cast<int32_t>(0x80070010u));
}

TEST(PortReader, RefusedSettingsCloseThePortAgain) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    for (const int32_t speed : {0, -1}) {
        RecordingReader reader;
        reader.speed = speed;
        EXPECT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), StatusFromErrno(EINVAL));
        EXPECT_EQ(reader.starts, 0);
        ExpectClosed(reader);
    }
    // The port is free again.
    RecordingReader reader;
    EXPECT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
}

TEST(PortReader, APortHeldElsewhereIsBusy) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    RecordingReader first;
    ASSERT_EQ(first.Open(Utf8ToUtf16(pty.portName())), 0);
    RecordingReader second;
    EXPECT_EQ(second.Open(Utf8ToUtf16(pty.portName())), StatusFromErrno(EBUSY));
    ExpectClosed(second);
    first.Close();
    EXPECT_EQ(second.Open(Utf8ToUtf16(pty.portName())), 0);
}

TEST(PortReader, EveryListedSpeedIsTakenExactly) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    for (const int speed : kLineSpeeds) {
        SCOPED_TRACE(speed);
        RecordingReader reader;
        reader.speed = speed;
        ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
        reader.Close();

        // The speed code on its own, read back through the kernel.
        const int fd = open(pty.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        DCB dcb;
        ASSERT_EQ(tty::ReadSettings(fd, &dcb), 0);
        dcb.BaudRate = speed;
        EXPECT_EQ(tty::ApplySettings(fd, dcb), 0);
        int back = 0;
        EXPECT_EQ(GetLineSpeed(fd, &back), 0);
        EXPECT_EQ(back, speed);
        close(fd);
    }
}

// Without termios2 (under qemu-user) only the speeds with a B-constant can be set; the others are
// refused, never rounded to a neighbour.
TEST(PortReader, WithoutTermios2TheSpeedsWithABConstantAreTakenAndNoOthers) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const int fd = open(pty.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    for (const int speed : kLineSpeeds) {
        SCOPED_TRACE(speed);
        const bool hasConstant =
            speed != 14400 && speed != 56000 && speed != 128000 && speed != 256000;
        ASSERT_EQ(SetStandardLineSpeed(fd, 4800), 0);
        EXPECT_EQ(SetStandardLineSpeed(fd, speed), hasConstant ? 0 : EINVAL);
        int back = 0;
        EXPECT_EQ(GetStandardLineSpeed(fd, &back), 0);
        EXPECT_EQ(back, hasConstant ? speed : 4800);
    }
    close(fd);
}

TEST(PortReader, SettingsThatWouldTransmitAreRefused) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const int fd = open(pty.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    DCB base;
    base.BaudRate = 9600;
    std::vector<DCB> refused(5, base);
    refused[0].fInX = 1;         // would send XOFF/XON
    refused[1].fOutxCtsFlow = 1; // hardware handshake drives RTS
    refused[2].fDtrControl = DTR_CONTROL_ENABLE;
    refused[3].fRtsControl = RTS_CONTROL_ENABLE;
    refused[4].StopBits = ONE5STOPBITS;
    for (const DCB& dcb : refused) {
        EXPECT_EQ(tty::ApplySettings(fd, dcb), EINVAL);
    }
    EXPECT_EQ(tty::ApplySettings(fd, base), 0);
    close(fd);
}

TEST(PortReader, ABurstIsOnePassWithEveryByteInOrder) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.watchPortSide());
    RecordingReader reader;
    reader.holdStart();
    ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
    std::vector<uint8_t> burst(300);
    for (size_t i = 0; i < burst.size(); ++i) {
        burst[i] = static_cast<uint8_t>(i * 7);
    }
    pty.send(burst);
    // The whole burst waits on the port's side before the reader first looks.
    ASSERT_TRUE(PollUntil([&] { return pty.queuedForPort() == 300; }));
    reader.releaseStart();
    EXPECT_EQ(reader.waitForCount(300), (ReaderCounters{300, 1}));
    EXPECT_EQ(reader.bytes(), burst);
    EXPECT_EQ(reader.starts, 1);

    // Close zeroes the counters; the next Open counts from 0 and starts reading once more.
    reader.Close();
    ExpectClosed(reader);
    reader.Close();
    ExpectClosed(reader);
    ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
    EXPECT_EQ(reader.Counters(), ReaderCounters{});
    pty.send("x");
    EXPECT_EQ(reader.waitForCount(1).nBytesReceived, 1);
    EXPECT_EQ(reader.starts, 2);
}

// A line that keeps bringing a byte every millisecond is read in passes at least kBusyReadGap
// apart, each with all that came meanwhile, instead of a wake-up for every byte; the bytes stay
// whole and in order. A loaded machine only makes the passes fewer.
TEST(PortReader, ABusyLineIsReadInPassesAGapApart) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    RecordingReader reader;
    ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
    constexpr int kBytes = 300;
    std::vector<uint8_t> sent;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBytes; ++i) {
        sent.push_back(static_cast<uint8_t>(i * 13));
        pty.send(std::vector<uint8_t>{sent.back()});
        std::this_thread::sleep_until(start + (i + 1) * 1ms);
    }
    const int64_t passes = reader.waitForCount(kBytes).nWaitCount;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LE(passes, elapsed / kBusyReadGap + 1);
    EXPECT_EQ(reader.bytes(), sent);
}

// A stop that comes while a busy line's bytes wait for the next pass still takes them: what
// came before Close is delivered.
TEST(PortReader, AStopDuringABusyLinesGapReadsWhatWaits) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.watchPortSide());
    RecordingReader reader;
    ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
    std::vector<uint8_t> sent;
    for (int i = 0; i < 30; ++i) {
        sent.push_back(static_cast<uint8_t>(i * 7 + 1));
        pty.send(std::vector<uint8_t>{sent.back()});
        std::this_thread::sleep_for(1ms); // the line's pace
    }
    ASSERT_TRUE(
        PollUntil([&] { return pty.queuedForPort() > 0 || reader.bytes().size() == sent.size(); }));
    reader.Close();
    EXPECT_EQ(reader.bytes(), sent);
}

TEST(PortReader, NothingIsEverTransmitted) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    RecordingReader reader;
    // Bytes already on the line while the port is being opened must not be echoed.
    pty.send("bus-data\r\n");
    ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
    std::string stream;
    for (int i = 0; i < 2000; ++i) {
        stream += static_cast<char>(i % 256);
    }
    pty.send(stream + "\r\n\x11\x13~~end~");
    reader.waitForCount(static_cast<int64_t>(stream.size()) + 10);
    reader.Close();
    // Whatever the reader wrote would reach the master before a mark that the port's side writes
    // after Close: the tty keeps the order.
    const int side = open(pty.path().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(side, 0);
    ASSERT_EQ(write(side, "#end#", 5), 5);
    close(side);
    std::vector<uint8_t> transmitted;
    ASSERT_TRUE(PollUntil([&] {
        const std::vector<uint8_t> more = pty.drainTransmitted();
        transmitted.insert(transmitted.end(), more.begin(), more.end());
        return transmitted.size() >= 5;
    }));
    EXPECT_EQ(std::string(transmitted.begin(), transmitted.end()), "#end#");
}

TEST(PortReader, CloseReturnsWhileTheLineIsFlooded) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    RecordingReader reader;
    reader.byteDelayUs = 200; // hooks slower than the line
    ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
    std::atomic<bool> flooding{true};
    const int master = pty.master();
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::thread flood([&] {
        const std::vector<uint8_t> chunk(4096, 0x55);
        while (flooding) {
            if (write(master, chunk.data(), chunk.size()) < 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    // The flood goes on: Close meets a reader in the middle of a busy pass.
    ASSERT_TRUE(PollUntil([&] { return reader.bytes().size() >= 256; }));
    reader.Close(); // would block for as long as the flood lasts if a pass were unbounded
    // No hook runs after Close: the thread that runs them has ended.
    EXPECT_FALSE(reader.HasThread());
    flooding = false;
    flood.join();
}

TEST(PortReader, AHungUpLineDoesNotSpin) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    RecordingReader reader;
    ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
    pty.send("~~ab");
    const int64_t waits = reader.waitForCount(4).nWaitCount;
    pty.hangUp();
    // The pass that meets the hang-up is counted; from then on the thread must sleep. Over a
    // whole second a spinning thread would use most of the time.
    ASSERT_TRUE(PollUntil([&] { return reader.Counters().nWaitCount > waits; }));
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(1s);
    const double used = ProcessCpuSeconds() - before;
    EXPECT_LT(used, 0.2) << "the reader thread spins after a hang-up";
    reader.Close(); // and it still stops
    ExpectClosed(reader);
}

} // namespace
