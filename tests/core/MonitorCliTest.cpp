// varum2mon as a user runs it: a real process, a real pty, real files.
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// The system's texts in the expected results are the untranslated ones.
const int kUntranslated = setenv("LC_ALL", "C.UTF-8", 1);

// Masks the clock in a log so that it can be compared with an expected text.
std::string MaskTimes(const std::string& log) {
    std::string s = std::regex_replace(log, std::regex(R"(\d\d-\d\d-\d{4} )"), "DD-MM-YYYY ");
    return std::regex_replace(s, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)"), "hh:mm:ss.mmm");
}

TEST(MonitorCli, ReplayWritesExactlyTheDecodersLog) {
    ScratchDir dir;
    const std::string capture = dir.file("capture.bin");
    std::ofstream(capture, std::ios::binary)
        << std::string("\x7E\x7E\x05\x01\x02\x00\x10HI~", 10) << "%";
    const std::string log = dir.file("replay.txt");
    ChildProcess run(dir.path(), "replay", {"--replay", capture, "--log", log});
    EXPECT_EQ(run.wait(), 0) << run.err();
    const std::string expected =
        "\r\n!!!!! DD-MM-YYYY hh:mm:ss.mmm varum2mon Version 1, 0, 0, 0 launched !!!!!\r\n"
        "Received byte: 0x7E\t~\r\nReceived byte: 0x7E\t~\r\nReceived byte: 0x05\r\n"
        "\tHeader + 1st data byte received\r\n"
        "Received byte: 0x01\r\nReceived byte: 0x02\r\nReceived byte: 0x00\r\n"
        "Received byte: 0x10\r\nReceived byte: 0x48\tH\r\nReceived byte: 0x49\tI\r\n"
        "Received byte: 0x7E\t~\r\n"
        "========================================\r\nhh:mm:ss.mmm\r\n"
        "Data block received, length: 10\t\t7E 7E 05 01 02 00 10 48 49 7E \r\n"
        "\tpacket len: 5 (0x05), src addr: 1 (0x01), dst addr: 2 (0x02), flags: 0 (0x00), "
        "op code: 16 (0x10)\r\n"
        "\tpacket text: 'HI~'\r\n"
        "Received byte: 0x25\t%\r\n"
        "\r\n_____ DD-MM-YYYY hh:mm:ss.mmm varum2mon Version 1, 0, 0, 0 exit _____\r\n";
    EXPECT_EQ(MaskTimes(ReadWhole(log)), expected);

    // From standard input, with the log on standard output.
    ChildOptions fromCapture;
    fromCapture.stdinPath = capture;
    ChildProcess piped(dir.path(), "piped", {"--replay", "-", "--log", "-"}, fromCapture);
    EXPECT_EQ(piped.wait(), 0);
    EXPECT_EQ(MaskTimes(piped.out()), expected);
}

TEST(MonitorCli, APortThatCannotBeOpenedFailsWithTheSystemsReason) {
    ScratchDir dir;
    const std::string log = dir.file("log.txt");
    ChildProcess run(dir.path(), "run", {"--speed", "9600", "--log", log, "/dev/ttyNoSuchPort"});
    EXPECT_EQ(run.wait(), 1);
    // The system's text keeps the line break that ends it; one more separates the failure line.
    EXPECT_EQ(run.err(), "No such file or directory\n\nFailed to start monitoring of port "
                         "ttyNoSuchPort with speed 9600\n");
    EXPECT_NE(MaskTimes(ReadWhole(log))
                  .find("\r\n????? hh:mm:ss.mmm No such file or directory\r\n\r\nFailed to start "
                        "monitoring of port ttyNoSuchPort with speed 9600\r\n"),
              std::string::npos)
        << ReadWhole(log);
}

TEST(MonitorCli, BadUsageExitsWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--speed", "fast", "ttyS0"},
        {"--speed", "0", "ttyS0"},
        {"--speed", "-9600", "ttyS0"},
        {"--bogus", "ttyS0"},
        {},
        {"ttyS0", "ttyS1"},
        {"--speed"},
    };
    for (const auto& args : cases) {
        ScratchDir dir;
        ChildProcess run(dir.path(), "run", args);
        EXPECT_EQ(run.wait(), 2) << testing::PrintToString(args);
        EXPECT_NE(run.err().find("Try '"), std::string::npos) << run.err();
    }
    ScratchDir dir;
    EXPECT_EQ(ChildProcess(dir.path(), "help", {"--help"}).wait(), 0);
    ChildProcess version(dir.path(), "version", {"--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out().rfind("varum2mon (Varum2Test) 1.0.0.0\n", 0), 0u) << version.out();
}

TEST(MonitorCli, EndingSignalsCloseThePortAndWriteTheExitBanner) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        TestPty pty;
        ASSERT_TRUE(pty.ok());
        ScratchDir dir;
        const std::string log = dir.file("log.txt");
        ChildProcess run(dir.path(), "run", {"--log", log, "--speed", "256000", pty.path()});
        // Wait for the opened line, then put a packet on the line.
        ASSERT_TRUE(PollUntil([&] { return FileContains(log, "port opened"); })) << run.err();
        pty.send(std::string("\x7E\x7E\x01\x02\x03\x04\x05Z~", 9));
        ASSERT_TRUE(PollUntil([&] { return FileContains(log, "packet text"); }));
        EXPECT_EQ(run.stop(sig), 0) << run.err();
        const std::string text = MaskTimes(ReadWhole(log));
        const std::string opened =
            "\r\n+++++ hh:mm:ss.mmm " + pty.portName() + " port opened, speed 256000 +++++\r\n";
        const std::string closed =
            "\r\n----- hh:mm:ss.mmm " + pty.portName() + " port closed (speed 256000)-----\r\n";
        const std::string exitBanner =
            "\r\n_____ DD-MM-YYYY hh:mm:ss.mmm varum2mon Version 1, 0, 0, 0 exit _____\r\n";
        EXPECT_NE(text.find(opened), std::string::npos) << text;
        EXPECT_NE(text.find("\tpacket text: 'Z~'\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - closed.size() - exitBanner.size()),
                  closed + exitBanner);
        EXPECT_TRUE(pty.drainTransmitted().empty());
    }
}

TEST(MonitorCli, ListsThePortsOfSysfs) {
    ScratchDir dir;
    const std::string root = dir.file("sys");
    const std::string mk = "mkdir -p " + root + "/class/tty/ttyS10/device " + root +
                           "/class/tty/ttyS2/device " + root + "/class/tty/ttyS3/device " + root +
                           "/class/tty/ttyUSB0/device " + root + "/class/tty/tty1 && echo 0 > " +
                           root + "/class/tty/ttyS3/type && echo 4 > " + root +
                           "/class/tty/ttyS2/type";
    ASSERT_EQ(std::system(mk.c_str()), 0);
    ChildProcess run(dir.path(), "list", {"--list", "--sysfs-root", root});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.out(), "ttyS2\nttyS10\nttyUSB0\n");
}

} // namespace
