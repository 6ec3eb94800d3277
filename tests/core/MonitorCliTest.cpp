// varum2mon as a user runs it: a real process, a real pty, real files.
#include "app/PcapWriter.h"
#include "cli/Options.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/PcapFile.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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
    // The device path tried, the reason, the failure line and what to do, each a message.
    EXPECT_EQ(run.err(),
              "varum2mon: cannot open the port /dev/ttyNoSuchPort: No such file or directory\n"
              "varum2mon: Failed to start monitoring of port ttyNoSuchPort with speed 9600\n"
              "varum2mon: 'varum2mon --list' shows the serial ports that are present\n");
    // In the log, the system's text keeps the line break that ends it; one more separates the
    // failure line.
    EXPECT_NE(MaskTimes(ReadWhole(log))
                  .find("\r\n????? hh:mm:ss.mmm No such file or directory\r\n\r\nFailed to start "
                        "monitoring of port ttyNoSuchPort with speed 9600\r\n"),
              std::string::npos)
        << ReadWhole(log);
}

// Runs varum2mon with args and expects bad usage that says message.
void ExpectBadUsage(const std::vector<std::string>& args, const std::string& message) {
    ScratchDir dir;
    ChildProcess run(dir.path(), "usage", args);
    EXPECT_EQ(run.wait(), 2) << testing::PrintToString(args);
    EXPECT_EQ(run.err().rfind("varum2mon: ", 0), 0u) << run.err();
    EXPECT_NE(run.err().find(message), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("Try '"), std::string::npos) << run.err();
}

TEST(MonitorCli, BadUsageExitsWithStatusTwo) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--speed", "fast", "ttyS0"}, "invalid speed 'fast'"},
        {{"--speed", "0", "ttyS0"}, "invalid speed '0'"},
        {{"--speed", "-9600", "ttyS0"}, "invalid speed '-9600'"},
        {{"--detect", "--dwell", "0", "ttyS0"}, "invalid dwell '0'"},
        {{"--detect", "--dwell", "1s", "ttyS0"}, "invalid dwell '1s'"},
        {{"--bogus", "ttyS0"}, "unrecognized option '--bogus'"},
        {{}, "missing PORT"},
        {{"--detect"}, "missing PORT"},
        {{"ttyS0", "ttyS1"}, "only one PORT"},
        {{"--detect", "ttyS0", "ttyS1"}, "only one PORT"},
        {{"--list", "ttyS0"}, "--list takes no port"},
        {{"--replay", "capture.bin", "ttyS0"}, "--replay takes no port"},
        {{"--speed"}, "requires an argument"},
        // A port is a name under /dev, and not the one that makes new ptys.
        {{"/tmp/ttyS0"},
         "PORT must be a name under /dev (ttyUSB0, serial/by-id/...), not "
         "'/tmp/ttyS0'"},
        {{"../tmp/ttyS0"}, "PORT must be a name under /dev"},
        {{"/dev/../tmp/ttyS0"}, "PORT must be a name under /dev"},
        {{"/dev/ptmx"}, "/dev/ptmx is refused as a port: it opens a new pty that nobody writes to"},
        {{"ptmx"}, "/dev/ptmx is refused as a port"},
        // Wireshark's calls, each with what it needs, one at a time.
        {{"--extcap-config"}, "need --extcap-interface"},
        {{"--capture", "--extcap-interface", "varum2mon-ttyS0"}, "--capture needs --fifo"},
        {{"--extcap-interfaces", "--extcap-config"}, "only one of Wireshark's extcap calls"},
        {{"--extcap-interfaces", "ttyS0"}, "Wireshark's extcap calls take no PORT"},
        // Standard output takes one of the two.
        {{"--pcap", "-", "--log", "-", "ttyS0"},
         "--pcap - and --log - cannot both go to standard output"},
        // One mode at a time, whichever comes last.
        {{"--replay", "capture.bin", "--list"},
         "--replay and --list cannot be given together: one mode at a time"},
        {{"--detect", "--replay", "capture.bin", "ttyS0"},
         "--detect and --replay cannot be given together"},
        {{"--list", "--detect", "ttyS0"}, "--list and --detect cannot be given together"},
        {{"--follow", "x.tap", "--replay", "capture.bin"},
         "--follow and --replay cannot be given together"},
        {{"--follow", "x.tap", "--speed", "9600"},
         "--follow copies a tap as it is and takes no other option"},
        {{"--follow", "x.tap", "ttyS0"}, "--follow takes no port: PATH names the tap"},
        {{"--tap-group", "varum2tap", "ttyS0"}, "--tap-group does nothing but with --tap"},
    };
    for (const auto& [args, message] : cases) {
        ExpectBadUsage(args, message);
    }
    ScratchDir dir;
    EXPECT_EQ(ChildProcess(dir.path(), "help", {"--help"}).wait(), 0);
    ChildProcess version(dir.path(), "version", {"--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.out().rfind("varum2mon (Varum2Test) 1.0.0.0\n", 0), 0u) << version.out();
}

// An option that would do nothing in the mode asked for: every rule of the program's own table,
// in every mode that it refuses the option in.
TEST(MonitorCli, OptionsAreRefusedInModesInWhichTheyDoNothing) {
    const auto modeArgs = [](Mode mode) -> std::vector<std::string> {
        switch (mode) {
        case Mode::Monitor:
            return {"ttyS0"};
        case Mode::Detect:
            return {"--detect", "ttyS0"};
        case Mode::Replay:
            return {"--replay", "capture.bin"};
        case Mode::List:
            return {"--list"};
        case Mode::Extcap:
            return {"--extcap-interfaces"};
        case Mode::Follow:
            return {"--follow", "x.tap"};
        }
        return {};
    };
    const std::map<OptionId, std::string> values = {
        {OptionId::Speed, "9600"},
        {OptionId::Dwell, "100"},
        {OptionId::Log, "x.txt"},
        {OptionId::Pcap, "x.pcap"},
        {OptionId::Metrics, "x.prom"},
        {OptionId::SysfsRoot, "/sys"},
        {OptionId::ByIdDir, "/tmp"},
        {OptionId::Replay, "capture.bin"},
        {OptionId::ExtcapInterface, "varum2mon-ttyS0"},
        {OptionId::Fifo, "/tmp/fifo"},
        {OptionId::ExtcapVersion, "4.0"},
        {OptionId::ExtcapCaptureFilter, "x"},
        {OptionId::Port, "/dev/ttyS0"},
        {OptionId::Tap, "x.tap"},
        {OptionId::TapGroup, "varum2tap"},
        {OptionId::Follow, "x.tap"},
    };
    ASSERT_FALSE(kModeRules.empty());
    for (const ModeRule& rule : kModeRules) {
        std::vector<std::string> option = {OptionName(rule.option)};
        if (kOptionDefs[static_cast<size_t>(rule.option)].bTakesValue) {
            ASSERT_TRUE(values.contains(rule.option)) << option[0];
            option.push_back(values.at(rule.option));
        }
        for (const Mode mode :
             {Mode::Monitor, Mode::Detect, Mode::Replay, Mode::List, Mode::Extcap}) {
            if ((rule.refusedIn & ModeBit(mode)) == 0) {
                continue;
            }
            std::vector<std::string> args = option;
            const std::vector<std::string> rest = modeArgs(mode);
            args.insert(args.end(), rest.begin(), rest.end());
            ExpectBadUsage(args, rule.message);
        }
    }
}

// The median of some times, in milliseconds.
double MedianMs(std::vector<std::chrono::steady_clock::duration> times) {
    std::sort(times.begin(), times.end());
    return std::chrono::duration<double, std::milli>(times[times.size() / 2]).count();
}

// On an idle line a packet's report can be read at once, not at the next tick of a timer: in the
// log file, in the log on a pipe and in the pcap stream on a pipe; and SIGUSR1's reopen takes
// effect at once. The bound is generous, so that a loaded machine passes: the median of five
// packets under 100 ms (bench/run measures the figures; the writer used to take half a second).
TEST(MonitorCli, APacketsReportIsReadableAtOnceOnAnIdleLine) {
    using Clock = std::chrono::steady_clock;
    for (const std::string where : {"file", "log pipe", "pcap pipe"}) {
        SCOPED_TRACE(where);
        TestPty pty;
        ASSERT_TRUE(pty.ok());
        ScratchDir dir;
        const std::string log = dir.file("log.txt");
        const std::string fifo = dir.file("out.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const std::string options = where == "file"       ? "--log \"$1\""
                                    : where == "log pipe" ? "--log -"
                                                          : "--pcap - --log \"$1\"";
        ChildOptions shell;
        shell.program = "/bin/sh";
        ChildProcess mon(
            dir.path(), "mon",
            {"-c", "exec \"$0\" " + options + " \"$2\" > \"$3\"", VARUM2MON, log, pty.path(), fifo},
            shell);
        std::string piped;
        const auto read = [&] {
            char chunk[65536];
            for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) {
                piped.append(chunk, static_cast<size_t>(n));
            }
            return where == "log pipe" ? piped : ReadWhole(log);
        };
        ASSERT_TRUE(PollUntil([&] { return read().find("port opened") != std::string::npos; }))
            << mon.err();
        std::vector<Clock::duration> times;
        for (int i = 0; i < 5; ++i) {
            const std::string text = "N" + std::to_string(i);
            const auto sent = Clock::now();
            pty.send(std::string("~~\x05\x01\x02\x00\x10", 7) + text + "~");
            ASSERT_TRUE(PollUntil([&] {
                return where == "pcap pipe"
                           ? (read(), ParsePcap(piped).records.size() == static_cast<size_t>(i + 1))
                           : read().find("packet text: '" + text + "~'") != std::string::npos;
            }));
            times.push_back(Clock::now() - sent);
        }
        EXPECT_LT(MedianMs(times), 100.0);

        if (where == "file") {
            times.clear();
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(rename(log.c_str(), dir.file("log." + std::to_string(i)).c_str()), 0);
                const auto asked = Clock::now();
                ASSERT_EQ(kill(mon.pid(), SIGUSR1), 0);
                ASSERT_TRUE(PollUntil([&] { return FileContains(log, " log reopened &&&&&"); }));
                times.push_back(Clock::now() - asked);
            }
            EXPECT_LT(MedianMs(times), 100.0) << "SIGUSR1's reopen";
        }
        EXPECT_EQ(mon.stop(SIGTERM), 0) << mon.err();
        close(reader);
    }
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

// Reading standard input that stays silent, a replay still ends on a signal, and says it did not
// finish.
TEST(MonitorCli, AnIdleReplayEndsOnASignalWithStatusOne) {
    ScratchDir dir;
    const std::string fifo = dir.file("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // held open: never an end
    ASSERT_GE(writer, 0);
    ChildOptions options;
    options.stdinPath = fifo;
    ChildProcess mon(dir.path(), "mon", {"--replay", "-", "--log", dir.file("log.txt")}, options);
    ASSERT_TRUE(PollUntil([&] { return mon.handles(SIGINT); }));
    ASSERT_EQ(write(writer, "~~\x05", 3), 3);
    ASSERT_TRUE(PollUntil([&] {
        return ReadWhole(dir.file("log.txt")).find("Received byte: 0x05") != std::string::npos;
    }));
    EXPECT_EQ(mon.stop(SIGINT), 1);
    EXPECT_EQ(mon.err(), "varum2mon: replay of standard input interrupted after 3 bytes\n");
    EXPECT_NE(ReadWhole(dir.file("log.txt")).find(" exit _____\r\n"), std::string::npos);
    close(writer);
}

// Standard output that nobody reads any more, or that was never open: the program ends with
// status 1 instead of running on, and never writes the log anywhere else.
TEST(MonitorCli, AClosedStandardOutputEndsTheProgram) {
    ScratchDir dir;
    ChildOptions shell;
    shell.program = "/bin/bash";
    ChildProcess piped(
        dir.path(), "piped",
        {"-c", "set -o pipefail; \"$0\" --replay /dev/zero --log - | head -c 100 >/dev/null",
         VARUM2MON},
        shell);
    EXPECT_EQ(piped.wait(), 1);
    EXPECT_NE(piped.err().find("varum2mon: the log on standard output cannot be written any "
                               "more: Broken pipe\n"),
              std::string::npos)
        << piped.err();

    ChildProcess closed(dir.path(), "closed",
                        {"-c", "exec \"$0\" --replay /dev/zero --log - >&-", VARUM2MON}, shell);
    EXPECT_EQ(closed.wait(), 1);
    EXPECT_EQ(closed.err(),
              "varum2mon: cannot write the log on standard output: Bad file descriptor\n");
}

// A replay of standard input that the program was started without fails, as a log on a closed
// standard output does.
TEST(MonitorCli, AReplayOfAClosedStandardInputFails) {
    ScratchDir dir;
    ChildOptions shell;
    shell.program = "/bin/bash";
    ChildProcess run(
        dir.path(), "run",
        {"-c", "exec \"$0\" --replay - --log \"$1\" <&-", VARUM2MON, dir.file("log.txt")}, shell);
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err(),
              "varum2mon: cannot read the capture on standard input: Bad file descriptor\n");
}

// A FIFO named by --replay that no writer has opened yet: the replay waits for one, every ending
// signal still ends it, and a writer that comes is read to its end.
TEST(MonitorCli, AReplayOfAFifoWaitsForItsWriterAndASignalEndsTheWait) {
    ScratchDir dir;
    const std::string fifo = dir.file("capture");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string log = dir.file("log-" + std::to_string(sig) + ".txt");
        ChildProcess mon(dir.path(), "mon", {"--replay", fifo, "--log", log});
        // The start banner is written once the signals are taken over (under an emulator, which
        // catches every signal itself, handles() says so too early).
        ASSERT_TRUE(PollUntil([&] { return FileContains(log, " launched !!!!!"); }));
        EXPECT_EQ(mon.stop(sig, std::chrono::seconds(5)), 1) << "the signal did not end it";
        EXPECT_EQ(mon.err(), "varum2mon: replay of " + fifo + " interrupted after 0 bytes\n");
    }

    const std::string log = dir.file("log.txt");
    ChildProcess mon(dir.path(), "mon", {"--replay", fifo, "--log", log});
    int writer = -1;
    ASSERT_TRUE(PollUntil([&] { // ENXIO until the replay has opened it
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }));
    ASSERT_EQ(write(writer, "~~\x02\x01\x02\x00\x10OK~", 10), 10);
    close(writer);
    EXPECT_EQ(mon.wait(), 0) << mon.err();
    EXPECT_NE(ReadWhole(log).find("packet text: 'OK~'"), std::string::npos) << ReadWhole(log);
}

// A log on standard output that is a regular file is locked as a log named by --log is: a second
// monitor appending to the same file is turned away, and writes nothing into it.
TEST(MonitorCli, ALogOnStandardOutputThatIsAFileIsOneMonitorsOnly) {
    ChildOptions shell;
    shell.program = "/bin/bash";
    const std::string appending = "exec \"$0\" --log - \"$1\" >>\"$2\"";
    for (const bool firstByName : {true, false}) {
        SCOPED_TRACE(firstByName ? "the first one names the log" : "both append to it");
        ScratchDir dir;
        TestPty first;
        TestPty second;
        ASSERT_TRUE(first.ok() && second.ok());
        const std::string log = dir.file("log.txt");
        std::unique_ptr<ChildProcess> mon =
            firstByName
                ? std::make_unique<ChildProcess>(
                      dir.path(), "first", std::vector<std::string>{"--log", log, first.path()})
                : std::make_unique<ChildProcess>(
                      dir.path(), "first",
                      std::vector<std::string>{"-c", appending, VARUM2MON, first.path(), log},
                      shell);
        ASSERT_TRUE(PollUntil([&] { return FileContains(log, "port opened"); })) << mon->err();

        ChildProcess turnedAway(dir.path(), "second",
                                {"-c", appending, VARUM2MON, second.path(), log}, shell);
        EXPECT_EQ(turnedAway.wait(std::chrono::seconds(5)), 1);
        EXPECT_EQ(
            turnedAway.err(),
            "varum2mon: cannot write the log on standard output: in use by another monitor\n");
        EXPECT_EQ(mon->stop(SIGINT), 0);
        EXPECT_EQ(CountOf(ReadWhole(log), " launched !!!!!"), 1U) << ReadWhole(log);
    }
}

// With the log on the terminal that shows the status line, the line is cleared before log text
// is printed: the two never run together.
TEST(MonitorCli, StatusLineStepsAsideForLogTextOnTheSameTerminal) {
    TestPty terminal;
    TestPty line;
    ASSERT_TRUE(terminal.ok() && line.ok());
    ScratchDir dir;
    ChildOptions onTerminal;
    onTerminal.outputPath = terminal.path();
    ChildProcess mon(dir.path(), "mon", {"--log", "-", line.portName()}, onTerminal);

    std::string screen;
    auto shows = [&](const std::string& text) {
        return PollUntil([&] {
            pollfd p{terminal.master(), POLLIN, 0};
            while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
                char buf[4096];
                const ssize_t n = read(terminal.master(), buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                screen.append(buf, static_cast<size_t>(n));
            }
            return screen.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(shows(" packets"));
    line.send(std::string("\x7E\x7E\x05\x01\x02\x00\x10HI~", 10));
    EXPECT_TRUE(shows("packet text: 'HI~'"));
    // The status line comes back below the log text.
    const size_t report = screen.find("packet text: 'HI~'");
    EXPECT_TRUE(PollUntil(
        [&] { return shows("") && screen.find(" packets", report) != std::string::npos; }));
    EXPECT_EQ(mon.stop(SIGINT), 0);
    // Every log line starts a line of the screen: after a line end, or after the status line
    // was cleared.
    for (size_t at = screen.find("Received byte"); at != std::string::npos;
         at = screen.find("Received byte", at + 1)) {
        const std::string before = screen.substr(at >= 3 ? at - 3 : 0, std::min<size_t>(at, 3));
        EXPECT_TRUE(before.ends_with("\n") || before.ends_with("\033[K")) << screen;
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

// True once the process holds path open (bounded wait).
bool HoldsOpen(pid_t pid, const std::string& path) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    return PollUntil([&] {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) == path) {
                return true;
            }
        }
        return false;
    });
}

TEST(MonitorCli, DetectionOnASilentLineSaysSoAndTransmitsNothing) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    ChildProcess run(dir.path(), "detect", {"--detect", "--dwell", "20", pty.path()});
    EXPECT_EQ(run.wait(std::chrono::seconds(60)), 1) << run.err();
    const std::string out = run.out();
    EXPECT_EQ(run.err(), "");
    EXPECT_TRUE(out.starts_with("   speed     bytes   packets    errors   score\n"
                                "     110         0         0         0     0.0\n"))
        << out;
    EXPECT_TRUE(out.ends_with("\n\nNo byte arrived at any speed: the line was silent.\n")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 18);
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

// Packets for a few speeds, then the line hangs up: what was heard is shown, nothing is named.
TEST(MonitorCli, DetectionOnALineThatGoesAwayFailsAndSaysSo) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    ChildProcess run(dir.path(), "detect", {"--detect", "--dwell", "100", pty.path()});
    ASSERT_TRUE(HoldsOpen(run.pid(), pty.path()));
    const std::string packet("\x7E\x7E\x02\x01\x02\x00\x10OK~", 10);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        pty.send(packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pty.hangUp();
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), 1) << run.out();
    EXPECT_EQ(run.err(), "varum2mon: port " + pty.path().substr(5) + " lost: Input/output error\n");
    EXPECT_TRUE(std::regex_search(run.out(), std::regex("\n\nThe port was lost while listening "
                                                        "at \\d+ bit/s \\(Input/output error\\): "
                                                        "no verdict\\.\n$")))
        << run.out();
}

TEST(MonitorCli, SigintEndsDetectionAtOnce) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    // Each speed would take a minute.
    ChildProcess run(dir.path(), "detect", {"--detect", "--dwell", "60000", pty.path()});
    ASSERT_TRUE(HoldsOpen(run.pid(), pty.path()));
    EXPECT_EQ(run.stop(SIGINT, std::chrono::seconds(10)), 1);
    EXPECT_EQ(run.err(), "varum2mon: speed detection interrupted\n");
    EXPECT_EQ(run.out(), "");
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

TEST(MonitorCli, MarkErrorsKeepsTheLinesBytesAndTheStatusShowsTheErrorCounts) {
    TestPty line;
    TestPty terminal; // the status line is shown on a terminal
    ASSERT_TRUE(line.ok() && terminal.ok());
    ScratchDir dir;
    const std::string log = dir.file("log.txt");
    ChildOptions onTerminal;
    onTerminal.outputPath = terminal.path();
    ChildProcess run(dir.path(), "marks",
                     {"--mark-errors", "--speed", "9600", "--log", log, line.path()}, onTerminal);
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, "port opened"); }));
    // Two data bytes FF, which the line discipline doubles with the marks on.
    line.send(std::string("\x7E\x7E\x05\x01\x02\x00\x10\xFF\xFFZ~", 11));
    // Until a status line shows the packet and its bytes (counted after the pass that read them).
    std::string screen;
    EXPECT_TRUE(PollUntil([&] {
        const std::vector<uint8_t> shown = terminal.drainTransmitted();
        screen.append(shown.begin(), shown.end());
        return screen.find(" 11 bytes received") != std::string::npos &&
               screen.find(" 1 packets, errors: n/a") != std::string::npos;
    })) << screen;
    EXPECT_EQ(run.stop(SIGINT), 0);
    const std::string text = MaskTimes(ReadWhole(log));
    EXPECT_NE(text.find("Received byte: 0xFF\r\nReceived byte: 0xFF\r\nReceived byte: 0x5A\tZ"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Data block received, length: 11\t\t7E 7E 05 01 02 00 10 FF FF 5A 7E"),
              std::string::npos);
    EXPECT_EQ(text.find(">>>>>"), std::string::npos);
    EXPECT_TRUE(line.drainTransmitted().empty());
}

// --metrics: the file is there once the port is open, counts the packets, and after the end says
// the port is no longer up; a file that cannot be written when monitoring starts ends the run.
TEST(MonitorCli, MetricsFileFollowsTheRunAndAnUnwritableOneEndsIt) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    const std::string metrics = dir.file("varum2mon.prom");
    std::filesystem::create_directories(dir.file("by-id"));
    std::filesystem::create_symlink(pty.path(), dir.file("by-id/usb-Test_A1-if00-port0"));
    ChildProcess run(dir.path(), "run",
                     {"--log", dir.file("log.txt"), "--by-id-dir", dir.file("by-id"), "--metrics",
                      metrics, pty.portName()});
    const std::string labels = "{port=\"" + pty.portName() + "\",by_id=\"usb-Test_A1-if00-port0\"}";
    ASSERT_TRUE(PollUntil([&] {
        return FileContains(metrics, "varum2mon_port_up" + labels + " 1\n");
    })) << run.err();
    pty.send(std::string("\x7E\x7E\x01\x02\x03\x04\x05Z~", 9));
    // Written again within the interval of 5 seconds.
    ASSERT_TRUE(PollUntil([&] {
        return FileContains(metrics, "varum2mon_packets_total" + labels + " 1\n");
    })) << ReadWhole(metrics);
    EXPECT_EQ(run.stop(SIGTERM), 0) << run.err();
    const std::string last = ReadWhole(metrics);
    EXPECT_NE(last.find("varum2mon_port_up" + labels + " 0\n"), std::string::npos) << last;
    EXPECT_NE(last.find("varum2mon_received_bytes_total" + labels + " 9\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(metrics + ".tmp"));

    ChildProcess bad(
        dir.path(), "bad",
        {"--log", dir.file("log.txt"), "--metrics", dir.file("no/such/x.prom"), pty.portName()});
    EXPECT_EQ(bad.wait(), 1);
    EXPECT_NE(bad.err().find("cannot write the metrics file " + dir.file("no/such/x.prom") +
                             ": No such file or directory"),
              std::string::npos)
        << bad.err();
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

} // namespace

namespace {

TEST(MonitorCli, ListsEachPortsByIdAliasBesideIt) {
    ScratchDir dir;
    const std::string root = dir.file("sys");
    const std::string byId = dir.file("by-id");
    for (const char* port : {"ttyS0", "ttyUSB0", "ttyUSB1"}) {
        std::filesystem::create_directories(root + "/class/tty/" + port + "/device");
    }
    std::filesystem::create_directories(byId);
    // As udev makes them: relative links to the kernel node; not every port has one.
    std::filesystem::create_symlink("../../ttyUSB1", byId + "/usb-FTDI_FT232R_A1B2C3-if00-port0");
    std::filesystem::create_symlink("../../ttyUSB0", byId + "/usb-Prolific_PL2303-if00-port0");
    ChildProcess run(dir.path(), "list", {"--list", "--sysfs-root", root, "--by-id-dir", byId});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.out(), "ttyS0\n"
                         "ttyUSB0\tserial/by-id/usb-Prolific_PL2303-if00-port0\n"
                         "ttyUSB1\tserial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0\n");
}

// Outputs of a run that are one file, an output that is the replay's capture, and an output that
// is a device are bad usage, named both; every file stays as it was.
TEST(MonitorCli, OutputsThatShareAFileOrAreADeviceAreBadUsageAndNothingIsTouched) {
    ScratchDir dir;
    const std::string capture = dir.file("capture.bin");
    const std::string log = dir.file("log.txt");
    const std::string pcap = dir.file("old.pcap");
    const std::map<std::string, std::string> before = {
        {capture, std::string("\x7E\x7E\x05\x01\x02\x00\x10HI~", 10)},
        {log, "an earlier run's log\r\n"},
        {pcap, "an earlier capture"}};
    for (const auto& [path, text] : before) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::filesystem::create_symlink(log, dir.file("log-link.txt"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--replay", capture, "--pcap", capture, "--log", dir.file("new.txt")},
         "the pcap file " + capture + " is the capture " + capture + ", which this run only reads"},
        {{"--replay", capture, "--log", capture},
         "the log " + capture + " is the capture " + capture + ", which this run only reads"},
        {{"--replay", dir.file("./capture.bin"), "--log", log, "--pcap", capture},
         "the pcap file " + capture + " is the capture " + dir.file("./capture.bin")},
        {{"--log", log, "--metrics", log, "ttyS0"},
         "the metrics file " + log + " is the same file as the log " + log +
             ": give each output a file of its own"},
        {{"--log", dir.file("new.txt"), "--pcap", pcap, "--metrics", pcap, "ttyS0"},
         "the metrics file " + pcap + " is the same file as the pcap file " + pcap},
        {{"--log", log, "--metrics", dir.file("log-link.txt"), "ttyS0"},
         "the metrics file " + dir.file("log-link.txt") + " is the same file as the log " + log},
        // Neither is there yet: the same path all the same.
        {{"--log", dir.file("new.txt"), "--metrics", dir.path().string() + "/./new.txt", "ttyS0"},
         " is the same file as the log " + dir.file("new.txt")},
        {{"--log", log, "--metrics", "/dev/null", "ttyS0"},
         "the metrics file /dev/null is a device that keeps nothing, which the metrics file may "
         "not be"},
        {{"--log", "/dev/tty", "ttyS0"}, "the log /dev/tty is a device, which the log may not be"},
        {{"--replay", capture, "--log", dir.file("new.txt"), "--pcap", "/dev/tty"},
         "the pcap file /dev/tty is a device"},
        // Standard output is a file named by the other option (--pcap - --log F >> F).
        {{"--replay", capture, "--pcap", "-", "--log", dir.file("usage.out")},
         "the pcap file on standard output is the same file as the log " + dir.file("usage.out")},
        {{"--replay", capture, "--log", "-", "--pcap", dir.file("usage.out")},
         "the pcap file " + dir.file("usage.out") +
             " is the same file as the log on standard output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ChildProcess run(dir.path(), "usage", c.args);
        EXPECT_EQ(run.wait(), 2);
        EXPECT_EQ(run.err().rfind("varum2mon: ", 0), 0u) << run.err();
        EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
        for (const auto& [path, text] : before) {
            EXPECT_EQ(ReadWhole(path), text) << path;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.file("new.txt")));
    }
    // A device that keeps nothing takes any number of outputs.
    ChildProcess null(dir.path(), "null",
                      {"--replay", capture, "--log", "/dev/null", "--pcap", "/dev/null"});
    EXPECT_EQ(null.wait(), 0) << null.err();
}

// Wireshark's FIFO is a FIFO: a terminal (the monitored port itself, say) or a regular file given
// as --fifo is bad usage, and nothing is written to it.
TEST(MonitorCli, ACaptureFifoThatIsATerminalOrAFileIsRefusedAndNothingIsWritten) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    TestPty other;
    ASSERT_TRUE(other.ok());
    ScratchDir dir;
    const std::string file = dir.file("capture.pcap");
    std::ofstream(file) << "someone's file";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {pty.path(), "the capture FIFO " + pty.path() + " is a device"},
        {other.path(), "the capture FIFO " + other.path() + " is a device"},
        {file,
         "the capture FIFO " + file + " is a regular file, which the capture FIFO may not be"},
    };
    for (const auto& [fifo, message] : cases) {
        SCOPED_TRACE(fifo);
        ChildProcess run(
            dir.path(), "capture",
            {"--capture", "--extcap-interface", "varum2mon", "--port", pty.path(), "--fifo", fifo});
        EXPECT_EQ(run.wait(), 2);
        EXPECT_NE(run.err().find(message), std::string::npos) << run.err();
    }
    EXPECT_TRUE(pty.drainTransmitted().empty());
    EXPECT_TRUE(other.drainTransmitted().empty());
    EXPECT_EQ(ReadWhole(file), "someone's file");
}

// A name swapped while the monitor runs: a FIFO that nobody reads where the metrics file was, and
// the log's name made a link of the pcap file before SIGUSR1 opens it anew. Each is said once and
// skipped; nothing blocks, the other outputs go on, and a signal ends the monitor.
TEST(MonitorCli, AnOutputSwappedDuringTheRunIsSaidOnceAndSkipped) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    const std::string log = dir.file("log.txt");
    const std::string pcap = dir.file("run.pcap");
    const std::string metrics = dir.file("m.prom");
    ASSERT_EQ(mkfifo((metrics + ".tmp").c_str(), 0600), 0); // the name it once had
    ChildProcess run(dir.path(), "run",
                     {"--log", log, "--pcap", pcap, "--metrics", metrics, pty.portName()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(metrics, "varum2mon_port_up"); })) << run.err();
    ASSERT_TRUE(PollUntil([&] { return run.handles(SIGUSR1); }));

    std::filesystem::remove(metrics);
    ASSERT_EQ(mkfifo(metrics.c_str(), 0600), 0);
    std::filesystem::rename(log, dir.file("log.txt.1"));
    std::filesystem::create_hard_link(pcap, log);
    ASSERT_EQ(kill(run.pid(), SIGUSR1), 0);
    const std::string metricsSaid = "the metrics file " + metrics + " is a FIFO";
    const std::string logSaid = "the log " + log + " is the same file as the pcap file " + pcap;
    ASSERT_TRUE(PollUntil([&] { return FileContains(dir.file("run.err"), logSaid); })) << run.err();
    ASSERT_EQ(kill(run.pid(), SIGUSR1), 0); // refused again, and not said again
    pty.send(std::string("\x7E\x7E\x05\x01\x02\x00\x10HI~", 10));
    ASSERT_TRUE(PollUntil([&] {
        return ReadWhole(pcap).size() == pcap::kFileHeaderSize + pcap::kRecordHeaderSize + 4 + 10;
    })) << run.err();
    ASSERT_TRUE(PollUntil([&] { return FileContains(dir.file("run.err"), metricsSaid); }))
        << run.err();
    // Once the FIFO is gone, the metrics are written again at their next turn.
    std::filesystem::remove(metrics);
    ASSERT_TRUE(PollUntil([&] {
        return FileContains(dir.file("run.err"),
                            "the metrics file " + metrics + " is written again");
    })) << run.err();
    EXPECT_EQ(run.stop(SIGTERM, std::chrono::seconds(5)), 1) << "the log's text was lost";
    EXPECT_EQ(CountOf(run.err(), metricsSaid), 1u) << run.err();
    EXPECT_EQ(CountOf(run.err(), logSaid), 1u) << run.err();
    const std::string written = ReadWhole(pcap);
    EXPECT_EQ(written.size(), pcap::kFileHeaderSize + pcap::kRecordHeaderSize + 4 + 10);
    EXPECT_EQ(written.find("Received byte"), std::string::npos);
    EXPECT_TRUE(FileContains(metrics, "varum2mon_port_up"));
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

// PORT is a name of bytes, like every path: one that is not UTF-8 is opened as it is.
TEST(MonitorCli, APortNameThatIsNotUtf8IsOpenedAsItIs) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    // /dev/shm is a folder under /dev that everyone may write to.
    const std::string name = "shm/varum2-caf\xE9-" + std::to_string(getpid());
    std::error_code ec;
    std::filesystem::create_symlink(pty.path(), "/dev/" + name, ec);
    if (ec) {
        GTEST_SKIP() << "cannot make a link in /dev/shm: " << ec.message();
    }
    const std::string log = dir.file("log.txt");
    ChildProcess run(dir.path(), "run", {"--log", log, name});
    // Bytes sent before the opened line may meet the open's purge of the input.
    const bool opened = HoldsOpen(run.pid(), pty.path()) &&
                        PollUntil([&] { return FileContains(log, " port opened, speed "); });
    if (opened) {
        pty.send(std::string("\x7E\x7E\x05\x01\x02\x00\x10HI~", 10));
        EXPECT_TRUE(PollUntil([&] { return FileContains(log, "packet text: 'HI~'"); }));
    }
    const int status = run.stop(SIGTERM);
    std::filesystem::remove("/dev/" + name, ec);
    EXPECT_TRUE(opened) << run.err();
    EXPECT_EQ(status, 0) << run.err();
}

} // namespace
