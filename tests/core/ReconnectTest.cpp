// A port that goes away and comes back, in process: the real reader and session on ptys whose
// name is a link that outlives them (tests/support/ReplugPort.h), the log texts captured.
#include "app/MonitorSession.h"
#include "line/ComPortReader.h"
#include "line/StatusCode.h"
#include "line/Varum2.h"
#include "line/WideText.h"
#include "tests/support/Cpu.h"
#include "tests/support/Files.h"
#include "tests/support/FixedClock.h"
#include "tests/support/LogText.h"
#include "tests/support/Pty.h"
#include "tests/support/ReplugPort.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The log line of a received byte.
std::u16string ReceivedLine(char c) {
    const auto b = static_cast<uint8_t>(c);
    std::u16string line = FormatText("Received byte: 0x%02X", b);
    if (b >= 0x20 && b <= 0x7F) {
        line += u'\t';
        line += static_cast<char16_t>(b);
    }
    return line + u'\n';
}

std::vector<uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

class ReconnectTest : public testing::Test {
protected:
    ReconnectTest() {
        session.SetLineNotifier([this] { ++notified; });
    }

    std::u16string Name() const { return Utf8ToUtf16(port.portName()); }
    void StartAndSend(const std::string& bytes) {
        ASSERT_TRUE(port.ok());
        ASSERT_EQ(session.Start(Name(), 9600), u"");
        port.pty().send(bytes);
        ASSERT_TRUE(PollUntil([&] {
            return session.Snapshot().nBytesReceived == static_cast<int64_t>(bytes.size());
        }));
    }
    void UnplugAndWaitForTheLoss() {
        port.unplug();
        ASSERT_TRUE(PollUntil([&] { return session.GetLineStatus().bLost; }));
    }
    // Waits until the lost port has been tried n more times.
    static bool WaitForTries(CMonitorSession& s, int64_t n) {
        const int64_t from = s.GetLineStatus().nReopenTries;
        return PollUntil([&] { return s.GetLineStatus().nReopenTries >= from + n; });
    }
    std::u16string LostLine() const {
        return u"\n##### 12:34:56.789 " + Name() + u" port lost: Input/output error #####\n";
    }
    std::u16string OpenedLine() const {
        return u"\n+++++ 12:34:56.789 " + Name() + u" port opened, speed 9600 +++++\n";
    }
    std::u16string ClosedLine() const {
        return u"\n----- 12:34:56.789 " + Name() + u" port closed (speed 9600)-----\n";
    }

    FixedClock clock;
    TextCapture capture;
    ReplugPort port;
    std::atomic<int> notified{0};
    CVarum2 reader;
    CMonitorSession session{reader};
};

TEST_F(ReconnectTest, LostLineThenBackWithTheDecoderResetAndTheCountersGoingOn) {
    StartAndSend(kHead);
    const int64_t waitsBefore = session.Snapshot().nWaitCount;
    UnplugAndWaitForTheLoss();
    LineStatus line = session.GetLineStatus();
    EXPECT_EQ(line.nLosses, 1);
    EXPECT_EQ(line.nLostError, EIO); // a hang-up gives no errno of its own
    // The session tells its front door after it has counted the loss.
    EXPECT_TRUE(PollUntil([&] { return notified >= 1; }));

    // Lost, the name leading nowhere: the thread tries it twice, half a second apart, and a loop
    // that spun would burn about as much CPU as the time that takes.
    const double cpuBefore = ProcessCpuSeconds();
    ASSERT_TRUE(WaitForTries(session, 2));
    EXPECT_LT(ProcessCpuSeconds() - cpuBefore, 0.1) << "the reader spins while the port is lost";
    line = session.GetLineStatus();
    EXPECT_TRUE(line.bLost);
    EXPECT_EQ(line.nReturns, 0);
    EXPECT_EQ(line.nReopenFailures, 0) << "a port that is away is tried again without a word";

    ASSERT_TRUE(port.replug());
    ASSERT_TRUE(PollUntil([&] { return session.GetLineStatus().nReturns == 1; }));
    line = session.GetLineStatus();
    EXPECT_FALSE(line.bLost);
    EXPECT_EQ(line.strReopenedPath, "/dev/" + port.portName());
    EXPECT_TRUE(PollUntil([&] { return notified >= 2; }));

    port.pty().send(kTail + kPacket);
    const auto total = static_cast<int64_t>(kHead.size() + kTail.size() + kPacket.size());
    ASSERT_TRUE(PollUntil([&] { return session.Snapshot().nBytesReceived == total; }));
    EXPECT_GT(session.Snapshot().nWaitCount, waitsBefore);
    EXPECT_TRUE(port.pty().drainTransmitted().empty()) << "the reopened port transmitted";
    session.Stop();

    const std::u16string log = capture.joined();
    EXPECT_EQ(capture.receivedBytes(), Bytes(kHead + kTail + kPacket));
    EXPECT_EQ(
        MissingInOrder(log, {OpenedLine(), ReceivedLine(kHead.back()), LostLine(), OpenedLine(),
                             ReceivedLine(kTail.front()), u"\tpacket text: 'OK~'\n", ClosedLine()}),
        "");
    // The cut packet's end did not complete it: the one report is the whole packet's.
    EXPECT_EQ(CountOf(Utf16ToUtf8(log), "Data block received"), 1U) << Utf16ToUtf8(log);
    EXPECT_EQ(CountOf(Utf16ToUtf8(log), "port lost"), 1U);
    EXPECT_TRUE(log.ends_with(ClosedLine()));
}

// A second Open while a run goes on is refused as busy, whatever the reader thread does with the
// port's descriptor meanwhile (it closes it at each loss and opens it again at each return): Open
// looks at the thread first, and never at the descriptor that is the thread's (ThreadSanitizer
// would see it).
TEST_F(ReconnectTest, ASecondOpenDuringLossesAndReturnsIsBusy) {
    StartAndSend(kHead);
    const std::u16string name = Name();
    std::atomic<bool> done{false};
    std::atomic<int> notBusy{0};
    std::thread opener([&] {
        while (!done) {
            if (reader.Open(name) != StatusFromErrno(EBUSY)) {
                ++notBusy;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int64_t i = 1; i <= 3; ++i) {
        port.unplug();
        const bool bLost = PollUntil([&] { return session.GetLineStatus().bLost; });
        const bool bBack = bLost && port.replug() &&
                           PollUntil([&] { return session.GetLineStatus().nReturns == i; });
        EXPECT_TRUE(bBack) << "round " << i;
        if (!bBack) {
            break;
        }
    }
    done = true;
    opener.join();
    EXPECT_EQ(notBusy, 0);
    session.Stop();
}

TEST_F(ReconnectTest, StopWhileTheLineIsLostIsFastAndLogsTheClosedLine) {
    for (const bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect ? "reconnecting" : "not reconnecting");
        capture.clear();
        session.SetReconnect(reconnect);
        StartAndSend(kHead);
        UnplugAndWaitForTheLoss();
        if (!reconnect) {
            // Back again, but left alone: while a reconnecting session on another lost port tries
            // it twice, this one makes no try and logs no opened line.
            ASSERT_TRUE(port.replug());
            ReplugPort other;
            CVarum2 otherReader;
            CMonitorSession reference(otherReader);
            ASSERT_TRUE(other.ok());
            ASSERT_EQ(reference.Start(Utf8ToUtf16(other.portName()), 9600), u"");
            other.unplug();
            ASSERT_TRUE(PollUntil([&] { return reference.GetLineStatus().bLost; }));
            ASSERT_TRUE(WaitForTries(reference, 2));
            reference.Stop();
            EXPECT_EQ(session.GetLineStatus().nReopenTries, 0);
            EXPECT_EQ(session.GetLineStatus().nReturns, 0);
        }
        const auto before = std::chrono::steady_clock::now();
        session.Stop();
        const auto took = std::chrono::steady_clock::now() - before;
        // It returns at once; a bound well above that leaves room for a loaded machine.
        EXPECT_LT(took, 250ms);
        EXPECT_FALSE(reader.HasThread());
        EXPECT_EQ(capture.receivedBytes(), Bytes(kHead));
        EXPECT_EQ(MissingInOrder(capture.joined(), {LostLine(), ClosedLine()}), "");
        EXPECT_TRUE(capture.joined().ends_with(ClosedLine()));
        EXPECT_EQ(CountOf(Utf16ToUtf8(capture.joined()), Utf16ToUtf8(OpenedLine())), 1U);
        if (reconnect) {
            ASSERT_TRUE(port.replug());
        }
    }
}

TEST_F(ReconnectTest, ThroughTheByIdAliasWhenTheNameIsGone) {
    // The adapter comes back in another socket: its kernel name is gone, its by-id name is not.
    const std::string alias = "by-id/usb-Varum_RS485_A1B2C3-if00-port0";
    port.addLink(alias);
    reader.SetAliasFolder(port.path("by-id"));
    StartAndSend(kHead);
    UnplugAndWaitForTheLoss();
    ASSERT_TRUE(port.replug(false));
    port.pointLink(alias);
    ASSERT_TRUE(PollUntil([&] { return session.GetLineStatus().nReturns == 1; }));
    EXPECT_EQ(session.GetLineStatus().strReopenedPath, port.path(alias));
    port.pty().send(kPacket);
    ASSERT_TRUE(PollUntil(
        [&] { return CountOf(Utf16ToUtf8(capture.joined()), "packet text: 'OK~'") == 1; }));
    EXPECT_EQ(capture.receivedBytes(), Bytes(kHead + kPacket));
    EXPECT_EQ(MissingInOrder(capture.joined(), {LostLine(), OpenedLine(), ReceivedLine('~')}), "");
    EXPECT_TRUE(port.pty().drainTransmitted().empty());
}

TEST_F(ReconnectTest, APortHeldElsewhereIsSaidOnceAndTriedUntilItIsFree) {
    StartAndSend(kHead);
    UnplugAndWaitForTheLoss();
    // Back, but another program holds it.
    ASSERT_TRUE(port.replug(false));
    const int holder = open(port.pty().path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    port.pointLink("port");
    ASSERT_TRUE(PollUntil([&] { return session.GetLineStatus().nReopenFailures == 1; }));
    EXPECT_EQ(session.GetLineStatus().nReopenError, EBUSY);
    ASSERT_TRUE(WaitForTries(session, 2)); // more tries, none of them said again
    EXPECT_EQ(session.GetLineStatus().nReopenFailures, 1);
    EXPECT_TRUE(session.GetLineStatus().bLost);

    close(holder);
    ASSERT_TRUE(PollUntil([&] { return session.GetLineStatus().nReturns == 1; }));
    const std::u16string log = capture.joined();
    const std::u16string busy =
        u"\n^^^^^ 12:34:56.789 " + Name() +
        u" port cannot be reopened: Device or resource busy; still trying\n";
    EXPECT_EQ(MissingInOrder(log, {LostLine(), busy, OpenedLine()}), "");
    EXPECT_EQ(CountOf(Utf16ToUtf8(log), "^^^^^"), 1U);
    EXPECT_EQ(CountOf(Utf16ToUtf8(log), "?????"), 0U); // that marker is a failed start
}

TEST_F(ReconnectTest, ANameThatNowLeadsToThePtyMultiplexerOrOutOfDevIsNotOpened) {
    StartAndSend(kHead);
    UnplugAndWaitForTheLoss();
    ASSERT_TRUE(port.replug(false)); // the adapter is back, but the name leads elsewhere first
    struct Case {
        const char* what;
        std::string target;
    };
    std::vector<Case> cases = {{"the pty multiplexer", "/dev/ptmx"}};
    ScratchDir outside;
    struct stat st {};
    ASSERT_EQ(stat(port.pty().path().c_str(), &st), 0);
    const std::string node = outside.file("tty");
    if (mknod(node.c_str(), S_IFCHR | 0600, st.st_rdev) == 0) { // root only
        cases.push_back({"the new pty's node outside /dev", node});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(port.path("port"));
        std::filesystem::create_symlink(c.target, port.path("port"));
        ASSERT_TRUE(WaitForTries(session, 2));
        EXPECT_EQ(session.GetLineStatus().nReturns, 0) << "opened through " << c.target;
    }
    EXPECT_EQ(CountOf(Utf16ToUtf8(capture.joined()), "port opened"), 1U);

    port.pointLink("port");
    ASSERT_TRUE(PollUntil([&] { return session.GetLineStatus().nReturns == 1; }));
    port.pty().send(kPacket);
    ASSERT_TRUE(PollUntil(
        [&] { return CountOf(Utf16ToUtf8(capture.joined()), "packet text: 'OK~'") == 1; }));
}

TEST_F(ReconnectTest, APtyNumberTakenByANewTerminalIsNotOpened) {
    // Monitoring the pty by its own number: once it is hung up, that number goes to the next
    // terminal made, which is somebody else's line.
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    // The number is free once the reader has closed the port, just before it tells of the loss;
    // taken from there, before a test running beside this one can take it.
    std::vector<std::unique_ptr<TestPty>> made;
    TestPty* reused = nullptr;
    // Stops monitoring before what the notifier uses goes, however the test ends.
    const std::unique_ptr<CMonitorSession, void (*)(CMonitorSession*)> stopper(
        &session, [](CMonitorSession* pSession) { pSession->Stop(); });
    session.SetLineNotifier([&] {
        while (reused == nullptr && made.size() < 64) {
            made.push_back(std::make_unique<TestPty>());
            if (made.back()->ok() && made.back()->portName() == pty.portName()) {
                reused = made.back().get();
            }
        }
        ++notified;
    });
    ASSERT_EQ(session.Start(Utf8ToUtf16(pty.portName()), 9600), u"");
    pty.hangUp();
    ASSERT_TRUE(PollUntil([&] { return notified == 1; }));
    if (reused == nullptr) {
        GTEST_SKIP() << "another process took " << pty.portName();
    }
    ASSERT_TRUE(WaitForTries(session, 2));
    EXPECT_TRUE(session.GetLineStatus().bLost);
    EXPECT_EQ(session.GetLineStatus().nReturns, 0);
    EXPECT_TRUE(reused->drainTransmitted().empty());
    // Nobody holds the new terminal.
    const int fd = open(reused->path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int exclusive = -1;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

// A reader whose line speed can change between opens, and a listener that records what it hears.
class SpeedReader final : public CComPortReader {
public:
    ~SpeedReader() { Close(); }
    std::atomic<int32_t> speed{9600};

protected:
    void SetupDCB(DCB* pDcb) override { pDcb->BaudRate = speed; }
    void OnStartReading() override {}
    void OnByteReceived(uint8_t) override {}
};

class RecordingListener final : public CPortLossListener {
public:
    std::atomic<int> losses{0};
    std::atomic<int> failures{0};
    std::atomic<int> lastFailure{0};
    std::atomic<int> returns{0};

    bool OnPortLost(int) override {
        ++losses;
        return true;
    }
    void OnReopenFailed(int nError) override {
        lastFailure = nError;
        ++failures;
    }
    void OnPortBack(const std::string&) override { ++returns; }
};

TEST(ReconnectReader, ADeviceThatRefusesTheSettingsIsNotOpenedAgainUntilReplugged) {
    ReplugPort port;
    ASSERT_TRUE(port.ok());
    RecordingListener listener; // outlives the reader, whose thread calls it
    SpeedReader reader;
    reader.SetLossListener(&listener);
    ASSERT_EQ(reader.Open(Utf8ToUtf16(port.portName())), 0);
    reader.speed = 0; // the next open is refused its settings, as a port refuses a speed
    port.unplug();
    ASSERT_TRUE(PollUntil([&] { return listener.losses == 1; }));

    ASSERT_TRUE(port.replug(false));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes too, or the queue would fold the opens that follow each other into one.
    ASSERT_GE(inotify_add_watch(watch, port.pty().path().c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    port.pointLink("port");
    ASSERT_TRUE(PollUntil([&] { return listener.lastFailure == EINVAL; }));
    const int failures = listener.failures;
    EXPECT_TRUE(PollUntil([&] { return listener.failures >= failures + 2; })) << "the tries go on";
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n = 0; (n = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            opens += (e->mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    EXPECT_EQ(opens, 1) << "opened again, and each open pulses DTR and RTS";
    EXPECT_TRUE(port.pty().drainTransmitted().empty());

    // Replugged: a new device, tried again, and taken with the settings it accepts.
    port.unplug();
    ASSERT_TRUE(PollUntil([&] { return listener.lastFailure == ENOENT; }));
    reader.speed = 9600;
    ASSERT_TRUE(port.replug());
    ASSERT_TRUE(PollUntil([&] { return listener.returns == 1; }));
    EXPECT_EQ(listener.losses, 1);
}

// A log that is slow for the thread that starts the run: its write of the opened line, if it
// makes one, waits until the line of a byte has been logged, as when that thread loses the
// processor just before it writes. Meanwhile the line is busy: a byte now and then. Keeps the
// texts in the order it takes them.
class SlowStarterLog final : public CLogSink {
public:
    explicit SlowStarterLog(TestPty& pty) : m_pty(pty) { InstallLogSink(this); }
    ~SlowStarterLog() { UninstallLogSink(this); }
    SlowStarterLog(const SlowStarterLog&) = delete;
    SlowStarterLog& operator=(const SlowStarterLog&) = delete;

    void WriteLog(std::u16string_view text) override {
        if (std::this_thread::get_id() == m_starter && text.find(u"port opened") != text.npos) {
            PollUntil([this] { return SendAndLook(); }, 5s);
        }
        std::lock_guard lock(m_mutex);
        m_texts.emplace_back(text);
    }
    void WriteLogBatch(const CLogBatch& batch) override {
        std::lock_guard lock(m_mutex);
        for (size_t i = 0; i < batch.Count(); ++i) {
            m_texts.emplace_back(batch.At(i));
        }
    }
    // Sends a byte; true once the line of one is in the log.
    bool SendAndLook() {
        m_pty.send("U");
        std::lock_guard lock(m_mutex);
        return std::any_of(m_texts.begin(), m_texts.end(),
                           [](const auto& t) { return t.starts_with(u"Received byte"); });
    }
    std::vector<std::u16string> Texts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    TestPty& m_pty;
    const std::thread::id m_starter = std::this_thread::get_id();
    std::mutex m_mutex;
    std::vector<std::u16string> m_texts;
};

TEST(SessionStart, TheOpenedLineComesBeforeTheLineOfAnyByteOnABusyLine) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    SlowStarterLog log(pty); // outlives the session, whose reader thread writes to it
    CVarum2 reader;
    CMonitorSession session(reader);
    ASSERT_EQ(session.Start(Utf8ToUtf16(pty.portName()), 9600), u"");
    ASSERT_TRUE(PollUntil([&] { return log.SendAndLook(); }));
    session.Stop();

    const auto texts = log.Texts();
    const auto opened = std::find_if(
        texts.begin(), texts.end(), [](const auto& t) { return t.find(u"port opened") != t.npos; });
    const auto byte = std::find_if(texts.begin(), texts.end(),
                                   [](const auto& t) { return t.starts_with(u"Received byte"); });
    ASSERT_NE(opened, texts.end());
    EXPECT_LT(opened, byte) << "a byte's line came before the opened line";
}

} // namespace
