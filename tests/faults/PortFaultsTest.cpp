// The port breaks or is barred: the line hangs up in the middle of a packet, an unprivileged user
// opens a root-only port, a second monitor opens a port or a log file that a first one holds.
// varum2mon says what it tried, why it failed and what to do.
#include "app/LogWriter.h"
#include "app/MonitorText.h"
#include "line/StatusCode.h"
#include "line/Varum2.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/OtherUser.h"
#include "tests/support/Pty.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

const std::vector<uint8_t> kPartialPacket{0x7E, 0x7E, 0x05, 0x01, 0x02};

TEST(PortFaults, HangUpInTheMiddleOfAPacketStopsWatchingTheLine) {
    TextCapture capture;
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    CVarum2 reader;
    ASSERT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
    pty.send(kPartialPacket);
    ASSERT_TRUE(PollUntil([&] { return reader.Counters().nBytesReceived == 5; }));
    const int64_t waitsBefore = reader.Counters().nWaitCount;
    pty.hangUp();
    // The pass that meets the hang-up is counted like any other; after it the reader closes the
    // port (its error counters then answer EBADF), so the line is watched no more and nothing
    // more can be counted.
    ASSERT_TRUE(PollUntil([&] { return reader.Counters().nWaitCount == waitsBefore + 1; }));
    ASSERT_TRUE(PollUntil([&] {
        LineErrorCounts counts;
        const std::lock_guard lock(reader.m_csStats);
        return reader.ReadLineErrors(&counts) == EBADF;
    }));
    EXPECT_EQ(reader.Counters(), (ReaderCounters{5, waitsBefore + 1}));

    reader.Close();
    EXPECT_EQ(reader.Counters(), ReaderCounters{});
    EXPECT_EQ(capture.receivedBytes(), kPartialPacket);
    EXPECT_EQ(capture.joined().find(u"Data block received"), std::u16string::npos)
        << "the unfinished packet was reported";
}

TEST(PortFaults, HangUpInTheMiddleOfAPacketThenStopLogsTheClosingLine) {
    ScratchDir dir;
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const fs::path logPath = dir.path() / "monitor.txt";
    ChildProcess mon(dir.path(), "mon", {"--log", logPath.string(), pty.portName()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(logPath, "port opened"); })) << mon.err();

    pty.send(kPartialPacket);
    ASSERT_TRUE(PollUntil([&] { return FileContains(logPath, "Received byte: 0x02"); }));
    pty.hangUp();
    EXPECT_EQ(mon.stop(SIGINT), 0) << mon.err();

    const std::string log = ReadWhole(logPath);
    const std::regex closed("\r\n----- \\d\\d:\\d\\d:\\d\\d\\.\\d{3} " + pty.portName() +
                            " port closed \\(speed 115200\\)-----\r\n\r\n_____ [^\r\n]* exit "
                            "_____\r\n$");
    EXPECT_TRUE(std::regex_search(log, closed)) << log;
    EXPECT_EQ(CountOf(log, "Received byte: "), kPartialPacket.size());
    EXPECT_EQ(CountOf(log, "Data block received"), 0U);
}

// The failure text for an errno, as varum2mon writes it to standard error and, after the time
// stamp, to the log.
std::string FailureText(int error, const std::string& port) {
    return Utf16ToUtf8(FormatFailureText(StatusFromErrno(error), Utf8ToUtf16(port), 115200));
}

// What varum2mon says on standard error when it cannot open the port.
std::string PortMessages(const std::string& port, const std::string& reason,
                         const std::string& advice) {
    return "varum2mon: cannot open the port /dev/" + port + ": " + reason +
           "\nvarum2mon: Failed to start monitoring of port " + port +
           " with speed 115200\nvarum2mon: " + advice + "\n";
}

// The text in the log file's form: line feeds as CR LF.
std::string InFile(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += (c == '\n') ? "\r\n" : std::string(1, c);
    }
    return out;
}

TEST(PortFaults, UnprivilegedUserOpeningARootOnlyPort) {
    ScratchDir dir;
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ChildOptions nobody;
    if (geteuid() == 0) {
        // Root's port, closed to everybody else; the monitor runs as nobody.
        std::string whyNot;
        const auto user = Nobody(&whyNot);
        if (!user) {
            GTEST_SKIP() << whyNot;
        }
        ASSERT_EQ(chmod(pty.path().c_str(), 0600), 0);
        nobody.uid = user->uid;
        nobody.gid = user->gid;
    } else {
        // The port is ours: closing it to its owner bars us as it would bar anybody else.
        ASSERT_EQ(chmod(pty.path().c_str(), 0), 0);
    }

    // The reader itself, in a child that has dropped root, reports its status code.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        if (nobody.uid &&
            (setgroups(0, nullptr) != 0 || setgid(*nobody.gid) != 0 || setuid(*nobody.uid) != 0)) {
            _exit(2);
        }
        CVarum2 reader;
        const int32_t code = reader.Open(Utf8ToUtf16(pty.portName()));
        const bool closed = !reader.IsOpen() && !reader.HasThread();
        const int32_t result[2] = {code, closed ? 1 : 0};
        _exit(write(fds[1], result, sizeof result) == sizeof result ? 0 : 3);
    }
    close(fds[1]);
    int32_t result[2] = {0, 0};
    const ssize_t got = read(fds[0], result, sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result)) << "child status " << status;
    EXPECT_EQ(static_cast<uint32_t>(result[0]), 0x8007000Du);
    EXPECT_EQ(result[1], 1) << "the reader is not closed after the failure";

    // varum2mon, as the same user, says so and exits with status 1.
    ChildProcess mon(dir.path(), "mon", {"--log", "-", pty.portName()}, nobody);
    EXPECT_EQ(mon.wait(), 1);
    const std::string text = FailureText(EACCES, pty.portName());
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    EXPECT_EQ(mon.err(), PortMessages(pty.portName(), "Permission denied",
                                      "add yourself to the dialout group (sudo usermod -aG "
                                      "dialout $USER) and log in again"));
    EXPECT_TRUE(
        std::regex_search(mon.out(), std::regex("\r\n\\?{5} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ")))
        << mon.out();
    EXPECT_NE(mon.out().find(InFile(text) + "\r\n"), std::string::npos) << mon.out();
}

TEST(PortFaults, SecondInstanceOnTheSamePortIsTurnedAway) {
    ScratchDir dir;
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const fs::path firstLog = dir.path() / "first.txt";
    ChildProcess first(dir.path(), "first", {"--log", firstLog.string(), pty.portName()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(firstLog, "port opened"); })) << first.err();

    // Root passes the terminal's own exclusive mode; the lock on the port still stops it.
    const fs::path secondLog = dir.path() / "second.txt";
    ChildProcess second(dir.path(), "second", {"--log", secondLog.string(), pty.portName()});
    EXPECT_EQ(second.wait(), 1);
    const std::string text = FailureText(EBUSY, pty.portName());
    EXPECT_NE(text.find("Device or resource busy"), std::string::npos) << text;
    EXPECT_EQ(second.err(), PortMessages(pty.portName(), "Device or resource busy",
                                         "another monitor or program holds the port; end it "
                                         "first"));
    EXPECT_TRUE(FileContains(secondLog, "????? ")) << ReadWhole(secondLog);
    EXPECT_TRUE(FileContains(secondLog, InFile(text) + "\r\n")) << ReadWhole(secondLog);
    // Turned away, it must not lift the first one's exclusive hold on the terminal, which keeps
    // out programs that take no lock. Only root can open the port now, to look.
    if (geteuid() == 0) {
        const int fd = open(pty.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int exclusive = 0;
        EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        close(fd);
        EXPECT_EQ(exclusive, 1) << "the first monitor's exclusive hold was lifted";
    }

    // The first goes on undisturbed.
    pty.send("~~\x05\x01\x02\x00\x10HI~"s);
    ASSERT_TRUE(PollUntil([&] { return FileContains(firstLog, "packet text: 'HI~'"); }));
    EXPECT_EQ(first.stop(SIGINT), 0);
    EXPECT_EQ(CountOf(ReadWhole(firstLog), "Received byte: "), 10U);
}

TEST(PortFaults, SecondInstanceOnTheSameLogFileIsTurnedAway) {
    ScratchDir dir;
    TestPty firstPty;
    TestPty secondPty;
    ASSERT_TRUE(firstPty.ok() && secondPty.ok());
    const fs::path logPath = dir.path() / "shared.txt";
    ChildProcess first(dir.path(), "first", {"--log", logPath.string(), firstPty.portName()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(logPath, "port opened"); })) << first.err();

    // The second says why and ends before it opens its port, which stays free.
    ChildProcess second(dir.path(), "second", {"--log", logPath.string(), secondPty.portName()});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.err(),
              "varum2mon: cannot write the log " + logPath.string() +
                  ": in use by another monitor\nvarum2mon: give another log file with "
                  "--log FILE\n");
    CVarum2 probe;
    EXPECT_EQ(probe.Open(Utf8ToUtf16(secondPty.portName())), 0);
    probe.Close();

    const std::string firstBytes = "~~\x05\x01\x02\x00\x10"s + std::string(200, 'a') + "~";
    for (int i = 0; i < 5; ++i) {
        firstPty.send(firstBytes);
    }
    ASSERT_TRUE(PollUntil([&] { return CountOf(ReadWhole(logPath), "Data block received") == 5; }));
    EXPECT_EQ(first.stop(SIGINT), 0) << first.err();

    // The file is the first monitor's log, whole: one start and one exit banner, its opened and
    // closed lines, a line for every byte it received and its five reports; nothing else.
    const std::string log = ReadWhole(logPath);
    EXPECT_EQ(CountOf(log, " launched !!!!!\r\n"), 1U);
    EXPECT_EQ(CountOf(log, " exit _____\r\n"), 1U);
    EXPECT_EQ(CountOf(log, firstPty.portName() + " port opened, speed 115200 +++++\r\n"), 1U);
    EXPECT_EQ(CountOf(log, firstPty.portName() + " port closed (speed 115200)-----\r\n"), 1U);
    EXPECT_EQ(CountOf(log, "Received byte: "), 5 * firstBytes.size());
    EXPECT_EQ(CountOf(log, "Received byte: 0x61\ta\r\n"), 5 * 200U);
    EXPECT_EQ(CountOf(log, "\tpacket text: '" + std::string(200, 'a') + "~'\r\n"), 5U);
    EXPECT_EQ(CountOf(log, secondPty.portName()), 0U);
}

} // namespace
