// varum2mon --pcap as a user runs it: a replay writes the log and the pcap file, and every record
// of the pcap file is checked against the log's report of its packet, then against what
// Wireshark's tshark shows through tools/wireshark/varum2.lua. Live, the pcap file goes through a
// pipe as the packets arrive.
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogReports.h"
#include "tests/support/LogText.h"
#include "tests/support/PcapFile.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const int kUntranslated = setenv("LC_ALL", "C.UTF-8", 1);

// A zone of its own, half an hour off whole hours: local time is UTC + 5:30.
constexpr const char* kZone = "XYZ-5:30";
constexpr long kZoneOffset = 5 * 3600 + 30 * 60;

// The log with its clocks and dates masked, so that two runs can be compared.
std::string MaskClocks(std::string log) {
    const auto digits = [&](size_t at, const char* shape) {
        for (size_t i = 0; shape[i] != '\0'; ++i) {
            const char c = log[at + i];
            if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) {
                return false;
            }
        }
        return true;
    };
    for (const char* shape : {"dd:dd:dd.ddd", "dd-dd-dddd"}) {
        const size_t len = std::char_traits<char>::length(shape);
        for (size_t at = 0; at + len <= log.size(); ++at) {
            if (digits(at, shape)) {
                log.replace(at, len, len, '#');
            }
        }
    }
    return log;
}

// A capture with every kind of packet: plain, escaped, short, with control and high bytes, cut at
// the length limit and closed by its 4098th byte, with noise between them.
std::string Capture() {
    std::string c;
    const auto packet = [&](int src, int op, const std::string& body) {
        c += "~~";
        c += static_cast<char>(body.size() + 5);
        c += static_cast<char>(src);
        c += static_cast<char>(0x01);
        c += static_cast<char>(0x00);
        c += static_cast<char>(op);
        c += body;
        c += "~";
    };
    packet(1, 0x10, "HI");
    packet(2, 0x10, "esc }^ and }] and }");
    c += std::string("\x00noise~", 7);          // its "~" begins the next packet's header
    c += "~~\x03~";                             // 4 bytes: no fields past src addr
    c += std::string("~~\x01\x02\x03\x04~", 7); // 7 bytes: all fields, no text
    static constexpr char kOdd[] = "tab\tnul\x00"
                                   "e\xE9"
                                   "b\x80"
                                   "ff\xFF"
                                   "del\x7F.";
    packet(2, 0x21, std::string(kOdd, sizeof kOdd - 1));
    std::string longest = "~~";
    for (int i = 0; longest.size() < 4098; ++i) {
        longest += static_cast<char>('A' + i % 26);
    }
    c += longest;                       // cut at the limit
    c += longest.substr(0, 4097) + "~"; // closed by its last byte
    for (int i = 0; i < 50; ++i) {
        packet(i % 4, 0x30 + i, "n" + std::to_string(i));
    }
    c += "~~\x05\x01"; // an open packet at the end is never reported
    return c;
}

struct Replayed {
    std::vector<LoggedPacket> logged;
    PcapFile pcap;
    std::string log;
};

Replayed ReplayWithPcap(const ScratchDir& dir) {
    const std::string capture = dir.file("capture.bin");
    std::ofstream(capture, std::ios::binary) << Capture();
    ChildOptions zone;
    zone.env = {{"TZ", kZone}};
    ChildProcess run(
        dir.path(), "replay",
        {"--replay", capture, "--log", dir.file("log.txt"), "--pcap", dir.file("out.pcap")}, zone);
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.err(), "");
    Replayed r;
    r.log = ReadWhole(dir.file("log.txt"));
    r.logged = Reports(r.log);
    r.pcap = ParsePcap(ReadWhole(dir.file("out.pcap")));
    return r;
}

TEST(PcapExport, EveryRecordIsThePacketThatTheLogReportsAtTheSameInstant) {
    ScratchDir dir;
    const Replayed r = ReplayWithPcap(dir);
    ASSERT_EQ(r.logged.size(), 57u);
    ASSERT_EQ(r.pcap.error, "");
    EXPECT_EQ(r.pcap.tornBytes, 0u);
    EXPECT_EQ(r.pcap.magic, 0xA1B23C4Du);
    EXPECT_EQ(r.pcap.versionMajor, 2);
    EXPECT_EQ(r.pcap.versionMinor, 4);
    EXPECT_EQ(r.pcap.snapLength, 65535u);
    EXPECT_EQ(r.pcap.linkType, 147u);
    ASSERT_EQ(r.pcap.records.size(), r.logged.size());

    int cut = 0;
    for (size_t i = 0; i < r.logged.size(); ++i) {
        SCOPED_TRACE(i);
        const LoggedPacket& p = r.logged[i];
        const PcapRecord& rec = r.pcap.records[i];
        const size_t n = p.bytes.size();
        ASSERT_EQ(rec.data.size(), 4 + n);
        EXPECT_EQ(rec.originalLength, 4 + n);
        EXPECT_EQ(rec.data[0], 1);
        const bool isCut = n == 4098 && p.bytes.back() != '~';
        cut += isCut;
        EXPECT_EQ(rec.data[1], isCut ? 1 : 0);
        EXPECT_EQ(static_cast<uint8_t>(rec.data[2]) * 256 + static_cast<uint8_t>(rec.data[3]), n);
        EXPECT_EQ(rec.data.substr(4), p.bytes);
        // The same instant: the log's local time with milliseconds, the record's UTC with
        // nanoseconds.
        const long local = static_cast<long>(rec.seconds) + kZoneOffset;
        EXPECT_EQ(local / 3600 % 24, p.hour);
        EXPECT_EQ(local / 60 % 60, p.minute);
        EXPECT_EQ(local % 60, p.second);
        EXPECT_EQ(static_cast<int>(rec.nanoseconds / 1000000), p.millisecond);
    }
    EXPECT_EQ(cut, 1);

    // The pcap file leaves the log as it is without one.
    ChildProcess plain(dir.path(), "plain",
                       {"--replay", dir.file("capture.bin"), "--log", dir.file("plain.txt")});
    ASSERT_EQ(plain.wait(), 0) << plain.err();
    EXPECT_TRUE(MaskClocks(r.log) == MaskClocks(ReadWhole(dir.file("plain.txt"))));
}

// tshark with the dissector shows every packet of the log with its fields, filters on them, and
// never fails on one.
TEST(PcapExport, TheDissectorShowsTheFieldsThatTheLogReports) {
    const char* tshark = "/usr/bin/tshark";
    if (access(tshark, X_OK) != 0) {
        GTEST_SKIP() << "tshark is not installed: scripts/deps installs it when run as root "
                        "(apt-get install tshark, the wireshark-common setuid question answered "
                        "with no beforehand)";
    }
    ScratchDir dir;
    const Replayed r = ReplayWithPcap(dir);
    ASSERT_EQ(r.pcap.records.size(), r.logged.size());
    const std::string script = "lua_script:" VARUM2_SOURCE_DIR "/tools/wireshark/varum2.lua";
    ChildOptions options;
    options.program = tshark;
    options.env = {{"HOME", dir.path().string()}};
    const auto run = [&](const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> all = {"-n", "-X", script, "-r", dir.file("out.pcap")};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess t(dir.path(), name, all, options);
        EXPECT_EQ(t.wait(std::chrono::seconds(60)), 0) << t.err();
        return Lines(t.out(), "\n");
    };

    const std::vector<std::string> fields =
        run("fields", {"-T", "fields",         "-E", "separator=|",   "-e", "frame.time_epoch",
                       "-e", "varum2.version", "-e", "varum2.cut",    "-e", "varum2.line_error",
                       "-e", "varum2.length",  "-e", "varum2.header", "-e", "varum2.len",
                       "-e", "varum2.src",     "-e", "varum2.dst",    "-e", "varum2.flags",
                       "-e", "varum2.op",      "-e", "varum2.short",  "-e", "varum2.text"});
    ASSERT_EQ(fields.size(), r.logged.size());
    for (size_t i = 0; i < r.logged.size(); ++i) {
        SCOPED_TRACE(i);
        const LoggedPacket& p = r.logged[i];
        const PcapRecord& rec = r.pcap.records[i];
        const size_t n = p.bytes.size();
        char time[32];
        std::snprintf(time, sizeof time, "%u.%09u", rec.seconds, rec.nanoseconds);
        // A field past the packet's bytes is absent; the log shows it as 0.
        const auto field = [&](size_t at, int value) {
            return at < n ? std::to_string(value) : std::string();
        };
        const bool isCut = n == 4098 && p.bytes.back() != '~';
        std::string expected = std::string(time) + "|1|" + (isCut ? "1" : "0") + "|0|" +
                               std::to_string(n) + "|7e7e|" + field(2, p.len) + "|" +
                               field(3, p.src) + "|" + field(4, p.dst) + "|" + field(5, p.flags) +
                               "|" + field(6, p.op) + "|" + (n < 7 ? "1" : "") + "|" +
                               p.text.value_or("");
        EXPECT_EQ(fields[i], expected);
    }

    // Filters on the fields; no frame on which the script failed or that it found malformed.
    const auto count = [&](const std::string& filter) {
        return run("filter", {"-Y", filter}).size();
    };
    size_t fromTwo = 0, op10 = 0, shortOnes = 0;
    for (const LoggedPacket& p : r.logged) {
        fromTwo += p.bytes.size() > 3 && p.src == 2;
        op10 += p.bytes.size() > 6 && p.op == 0x10;
        shortOnes += p.bytes.size() < 7;
    }
    EXPECT_EQ(count("varum2.src == 2"), fromTwo);
    EXPECT_EQ(count("varum2.op == 0x10"), op10);
    EXPECT_EQ(count("varum2.short"), shortOnes);
    EXPECT_EQ(count("varum2.cut == 1"), 1u);
    EXPECT_EQ(count("_ws.lua.error || _ws.malformed"), 0u);
}

// A pcap file that cannot be written ends the run at its start with the reason, before a port is
// opened; one that another monitor writes is left as it is.
TEST(PcapExport, APcapFileThatCannotBeWrittenEndsTheRunAtItsStart) {
    ScratchDir dir;
    const std::string capture = dir.file("capture.bin");
    std::ofstream(capture, std::ios::binary) << Capture();
    struct Case {
        std::string pcap;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {dir.file("no-such-folder/out.pcap"), "No such file or directory"},
        {dir.path().string(), "Is a directory"},
        {"/dev/full", "No space left on device"},
    };
    for (const Case& c : cases) {
        for (const bool live : {false, true}) {
            SCOPED_TRACE(c.pcap + (live ? " live" : " replay"));
            std::vector<std::string> args = {"--log", dir.file("log.txt"), "--pcap", c.pcap};
            if (live) {
                args.push_back("ttyNoSuchPort");
            } else {
                args.insert(args.end(), {"--replay", capture});
            }
            ChildProcess run(dir.path(), "run", args);
            EXPECT_EQ(run.wait(), 1);
            EXPECT_EQ(run.err(),
                      "varum2mon: cannot write the pcap file " + c.pcap + ": " + c.reason + "\n");
        }
    }

    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string pcap = dir.file("held.pcap");
    ChildProcess holder(dir.path(), "holder",
                        {"--log", dir.file("holder.txt"), "--pcap", pcap, pty.path()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(dir.file("holder.txt"), "port opened"); }))
        << holder.err();
    pty.send(std::string("~~\x05\x01\x02\x00\x10HI~", 10));
    ASSERT_TRUE(PollUntil([&] { return ParsePcap(ReadWhole(pcap)).records.size() == 1; }));
    ChildProcess second(dir.path(), "second",
                        {"--replay", capture, "--log", dir.file("second.txt"), "--pcap", pcap});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.err(),
              "varum2mon: cannot write the pcap file " + pcap + ": in use by another monitor\n");
    EXPECT_EQ(holder.stop(SIGTERM), 0) << holder.err();
    EXPECT_EQ(ParsePcap(ReadWhole(pcap)).records.size(), 1u);
}

// A pcap file that is the log, by its path or through a link, or the default log, is bad usage:
// opening it would empty the log. The log stays as it was.
TEST(PcapExport, APcapFileThatIsTheLogIsBadUsageAndTheLogStaysAsItWas) {
    ScratchDir dir;
    const std::string capture = dir.file("capture.bin");
    std::ofstream(capture, std::ios::binary) << Capture();
    const std::string log = dir.file("log.txt");
    const std::string before = "an earlier run's log\r\n";
    std::ofstream(log, std::ios::binary) << before;
    std::filesystem::create_symlink(log, dir.file("link.txt"));
    ChildOptions home;
    home.env = {{"HOME", dir.path().string()}};
    struct Case {
        std::vector<std::string> args;
        std::string named; // the log, as the message names it
        std::string pcap;  // the pcap file, as given
    };
    const std::string dotted = dir.path().string() + "/./log.txt";
    const std::vector<Case> cases = {
        {{"--log", log, "--pcap", log}, log, log},
        {{"--log", log, "--pcap", dir.file("link.txt")}, log, dir.file("link.txt")},
        {{"--log", log, "--pcap", dotted}, log, dotted},
        {{"--pcap", dir.file("varum2mon.txt")},
         dir.file("varum2mon.txt"),
         dir.file("varum2mon.txt")},
    };
    for (const Case& c : cases) {
        for (const bool live : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(c.args) + (live ? " live" : " replay"));
            std::vector<std::string> args = c.args;
            if (live) {
                args.push_back("ttyNoSuchPort");
            } else {
                args.insert(args.end(), {"--replay", capture});
            }
            ChildProcess run(dir.path(), "run", args, home);
            EXPECT_EQ(run.wait(), 2);
            EXPECT_EQ(run.err().rfind("varum2mon: the pcap file " + c.pcap +
                                          " is the same file as the log " + c.named +
                                          ": give each output a file of its own\n",
                                      0),
                      0u)
                << run.err();
            EXPECT_EQ(ReadWhole(log), before);
        }
    }
}

// Live, "--pcap -" goes down a pipe as the packets arrive, whole records only, and a monitor that
// is killed leaves its reader every record up to the last.
TEST(PcapExport, LivePcapGoesThroughAPipeAsPacketsArrive) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    const std::string fifo = dir.file("pcap.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ChildOptions toPipe;
    toPipe.program = "/bin/sh";
    ChildProcess mon(dir.path(), "mon",
                     {"-c", "exec \"$0\" --pcap - --log \"$1\" \"$2\" > \"$3\"", VARUM2MON,
                      dir.file("log.txt"), pty.path(), fifo},
                     toPipe);
    std::string got;
    const auto take = [&] {
        char chunk[65536];
        for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) {
            got.append(chunk, static_cast<size_t>(n));
        }
    };
    ASSERT_TRUE(PollUntil([&] { return FileContains(dir.file("log.txt"), "port opened"); }))
        << mon.err();
    for (int i = 1; i <= 3; ++i) {
        pty.send(std::string("~~\x05\x01\x02\x00\x10", 7) + static_cast<char>('0' + i) + "~");
        // Each one arrives by itself, without waiting for more traffic.
        ASSERT_TRUE(PollUntil([&] {
            take();
            return ParsePcap(got).records.size() == static_cast<size_t>(i);
        })) << mon.err();
    }
    EXPECT_EQ(mon.stop(SIGKILL), -1);
    take();
    close(reader);
    const PcapFile f = ParsePcap(got);
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.tornBytes, 0u);
    EXPECT_EQ(f.linkType, 147u);
    ASSERT_EQ(f.records.size(), 3u);
    EXPECT_EQ(f.records[2].data, std::string("\x01\x00\x00\x09~~\x05\x01\x02\x00\x10\x33~", 13));
}

} // namespace
