// The log file breaks under a running monitor: the disk is full, or the log's folder is removed.
// Monitoring goes on, the counters keep counting, the debugger output gets every text, the lost
// text is counted and told in the file, and text written once the file can take it again is kept;
// varum2mon warns and exits with status 1. And a log that cannot be opened at all stops varum2mon
// before it opens a port.
#include "app/LogWriter.h"
#include "line/Varum2.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/FixedClock.h"
#include "tests/support/LogText.h"
#include "tests/support/OtherUser.h"
#include "tests/support/PcapFile.h"
#include "tests/support/Pty.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Packets with escapes, with noise between them: count packets, and noise bytes that can never
// complete one.
std::vector<uint8_t> Traffic(int packets, uint8_t tag) {
    std::vector<uint8_t> out;
    for (int i = 0; i < packets; ++i) {
        const std::vector<uint8_t> packet{0x7E,
                                          0x7E,
                                          0x05,
                                          0x01,
                                          0x02,
                                          0x00,
                                          0x10,
                                          tag,
                                          0x7D,
                                          0x5E,
                                          static_cast<uint8_t>(0x30 + i % 10),
                                          0x7E};
        out.insert(out.end(), packet.begin(), packet.end());
        out.insert(out.end(), {0x00, tag, 0xFF});
    }
    return out;
}

// One packet, "HI~", as a raw capture.
const std::string kCapture("~~\x05\x01\x02\x00\x10HI~", 10);

void WriteWhole(const fs::path& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// A counter's value in a metrics file; -1 when it is not there.
int64_t MetricOf(const std::string& metrics, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(metrics, m, std::regex("\n" + name + "\\{[^}]*\\} (\\d+)\n"))) {
        return -1;
    }
    return std::stoll(m[1]);
}

// The count of the end's message "N bytes of log text were lost"; -1 without one.
int64_t LostAtTheEnd(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("varum2mon: (\\d+) bytes of log text were lost"))) {
        return -1;
    }
    return std::stoll(m[1]);
}

// The loss line for n bytes, at the fixed clock's time.
std::string LossLine(size_t n, const char* reason) {
    return "\r\n@@@@@ 12:34:56.789 " + std::to_string(n) + " bytes of log text lost: " + reason +
           " @@@@@\r\n";
}

class LogFaults : public ::testing::Test {
protected:
    void TearDown() override {
        InstallLogSink(nullptr);
        if (!m_mount.empty()) {
            umount2(m_mount.c_str(), MNT_DETACH);
        }
    }

    // Monitors a pty with the log at logPath, in one batch of traffic more than there are hooks:
    // after each batch the log is flushed and the next hook breaks or mends the world. Returns
    // the debugger texts of each batch (the first with the start text, the last with the closing
    // one); the log's health at the end is in m_health.
    std::vector<std::u16string>
    Monitor(const std::string& logPath,
            const std::vector<std::function<void(CLogWriter&)>>& hooks) {
        TextCapture capture;
        CLogWriter log;
        log.SetLogPath(logPath);
        InstallLogSink(&log);
        WriteLog(u"\n!!!!! start !!!!!\n");

        TestPty pty;
        EXPECT_TRUE(pty.ok());
        CVarum2 reader;
        EXPECT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
        std::vector<uint8_t> all;
        std::vector<std::u16string> segments;
        size_t taken = 0;
        for (size_t i = 0; i <= hooks.size(); ++i) {
            const std::vector<uint8_t> bytes = Traffic(20, static_cast<uint8_t>('a' + i));
            all.insert(all.end(), bytes.begin(), bytes.end());
            pty.send(bytes);
            EXPECT_TRUE(PollUntil([&] {
                std::lock_guard lock(reader.m_csStats);
                return reader.m_nBytesReceived == static_cast<int64_t>(all.size());
            }));
            if (i == hooks.size()) {
                break;
            }
            log.Flush(); // whatever the file does with it, it is done now
            const std::u16string joined = capture.joined();
            segments.push_back(joined.substr(taken));
            taken = joined.size();
            hooks[i](log);
        }
        EXPECT_EQ(reader.m_nPacketCount.load(), static_cast<int64_t>(20 * (hooks.size() + 1)));

        reader.Close();
        WriteLog(u"\n----- closed -----\n");
        log.Close();
        InstallLogSink(nullptr);
        m_health = log.Health();
        segments.push_back(capture.joined().substr(taken));

        EXPECT_EQ(capture.receivedBytes(), all) << "the debugger output lost or reordered bytes";
        return segments;
    }

    // A tmpfs of its own. Skips when mounting is not possible.
    bool MountTmpfs(const fs::path& dir) {
        if (geteuid() != 0) {
            return false;
        }
        fs::create_directories(dir);
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  "size=128k,mode=0777") != 0) {
            m_mountError = std::strerror(errno);
            return false;
        }
        m_mount = dir.string();
        return true;
    }
    // Fills the tmpfs up to the last byte: the log file's last page keeps room only for a part
    // of what comes next, so the next write fails half-way.
    static void Fill(const fs::path& dir) {
        const int fd = open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::vector<char> block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        char one = 'x';
        while (write(fd, &one, 1) > 0) {
        }
        close(fd);
    }

    ScratchDir m_scratch;
    std::string m_mount;
    std::string m_mountError = "only root may mount a tmpfs";
    LogHealth m_health;
};

TEST_F(LogFaults, DevFullLosesEveryTextAndSaysSo) {
    const auto segments = Monitor("/dev/full", {});
    EXPECT_EQ(m_health.state, LogState::WriteFailed);
    EXPECT_EQ(m_health.error, ENOSPC);
    EXPECT_EQ(m_health.episode, 1u);
    EXPECT_EQ(m_health.bytesLost, LogFileForm(segments[0]).size());
}

TEST_F(LogFaults, FullFileSystemLosesWholeTextsAndTellsHowMuch) {
    FixedClock clock;
    const fs::path mnt = m_scratch.path() / "mnt";
    if (!MountTmpfs(mnt)) {
        GTEST_SKIP() << "no small tmpfs to fill: " << m_mountError;
    }
    const fs::path logPath = mnt / "monitor.txt";
    const auto segments =
        Monitor(logPath.string(), {[&](CLogWriter&) { Fill(mnt); },
                                   [&](CLogWriter&) { fs::remove(mnt / "filler"); }});
    // The text that met the full disk is gone whole, not a line's beginning of it; the file
    // says how much went, then everything written once there was room again follows.
    EXPECT_EQ(ReadWhole(logPath),
              LogFileForm(segments[0]) +
                  LossLine(LogFileForm(segments[1]).size(), "No space left on device") +
                  LogFileForm(segments[2]));
    EXPECT_EQ(m_health.state, LogState::Recovered);
    EXPECT_EQ(m_health.bytesLost, LogFileForm(segments[1]).size());
    EXPECT_EQ(m_health.episode, 1u);
}

TEST_F(LogFaults, LogFolderRemovedWhileRunningIsWrittenAgainOnceItIsBack) {
    FixedClock clock;
    const fs::path dir = m_scratch.path() / "logs";
    fs::create_directories(dir);
    const fs::path logPath = dir / "monitor.txt";
    const auto segments =
        Monitor(logPath.string(), {[&](CLogWriter&) { fs::remove_all(dir); },
                                   [&](CLogWriter& log) {
                                       EXPECT_EQ(log.Health().state, LogState::WriteFailed);
                                       fs::create_directories(dir);
                                       log.TryOpen();
                                   }});
    EXPECT_EQ(ReadWhole(logPath),
              LossLine(LogFileForm(segments[1]).size(), "No such file or directory") +
                  LogFileForm(segments[2]));
    EXPECT_EQ(m_health.state, LogState::Recovered);
    EXPECT_EQ(m_health.error, ENOENT);
}

// Every line of a varum2mon log is one of its own kinds: a torn text would leave a line that is
// none of them. Returns the first such line, or nothing.
std::optional<std::string> StrangeLine(const std::string& log) {
    static const std::regex kLine(
        "|!!!!! .* !!!!!|_____ .* _____|\\+{5} .* \\+{5}|-{5} .*-{5}|@@@@@ .* @@@@@"
        "|Received byte: 0x[0-9A-F]{2}(\t.)?|\tHeader \\+ 1st data byte received|={40}"
        "|\\d\\d:\\d\\d:\\d\\d\\.\\d{3}|Data block received, length: \\d+\t\t([0-9A-F]{2} )+"
        "|\tpacket len: .* \\(0x[0-9A-F]{2}\\)|\tpacket text: '[^']*'");
    if (log.size() < 2 || log.substr(log.size() - 2) != "\r\n") {
        return log.substr(log.rfind('\n') + 1);
    }
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find("\r\n", at);
        const std::string line = log.substr(at, end - at);
        if (!std::regex_match(line, kLine)) {
            return line;
        }
        at = end + 2;
    }
    return std::nullopt;
}

// varum2mon with a log that cannot be written: it says why and exits with status 1 before it opens
// a port (the port here does not exist: its failure would read otherwise), live and in a replay.
TEST_F(LogFaults, VarumMonRefusesALogThatCannotBeWritten) {
    const fs::path dir = m_scratch.path();
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string capture = (dir / "capture.bin").string();
    WriteWhole(capture, kCapture);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const fs::path readOnly = dir / "read-only.txt";
    WriteWhole(readOnly, "");
    fs::permissions(readOnly,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ChildOptions nobody; // a read-only file stops root from nothing
    if (geteuid() == 0) {
        std::string whyNot;
        const auto user = Nobody(&whyNot);
        if (!user) {
            GTEST_SKIP() << whyNot;
        }
        nobody.uid = user->uid;
        nobody.gid = user->gid;
    }
    const fs::path held = dir / "held.txt";
    const int holder = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0); // as a running monitor holds its log

    struct Case {
        const char* what;
        std::vector<std::string> log; // the --log option, or nothing
        std::string shown;            // the log as the message names it
        std::string reason;
        ChildOptions options;
    };
    ChildOptions noHome;
    noHome.env = {{"HOME", (dir / "no-such-home").string()}};
    const Case cases[] = {
        {"missing folder",
         {"--log", (dir / "no/such/dir/x.txt").string()},
         (dir / "no/such/dir/x.txt").string(),
         "No such file or directory",
         {}},
        {"a folder", {"--log", dir.string()}, dir.string(), "Is a directory", {}},
        {"/dev/full", {"--log", "/dev/full"}, "/dev/full", "No space left on device", {}},
        {"empty path", {"--log", ""}, "''", "No such file or directory", {}},
        {"read-only file",
         {"--log", readOnly.string()},
         readOnly.string(),
         "Permission denied",
         nobody},
        {"HOME that does not exist",
         {},
         (dir / "no-such-home/varum2mon.txt").string(),
         "No such file or directory",
         noHome},
        {"FIFO that nobody reads",
         {"--log", (dir / "fifo").string()},
         (dir / "fifo").string(),
         "No such device or address",
         {}},
        {"held by another monitor",
         {"--log", held.string()},
         held.string(),
         "in use by another monitor",
         {}},
    };
    for (const Case& c : cases) {
        for (const bool replay : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (replay ? ", replay" : ", live"));
            std::vector<std::string> args = c.log;
            if (replay) {
                args.insert(args.end(), {"--replay", capture});
            } else {
                args.push_back("ttyNoSuchPort");
            }
            ChildProcess mon(dir, "mon", args, c.options);
            EXPECT_EQ(mon.wait(), 1);
            EXPECT_EQ(mon.err(), "varum2mon: cannot write the log " + c.shown + ": " + c.reason +
                                     "\nvarum2mon: give another log file with --log FILE\n");
        }
    }
    close(holder);
    EXPECT_EQ(ReadWhole(held), "");
    EXPECT_EQ(ReadWhole(readOnly), "");
}

// Paths are the bytes they are: no UTF-8 needed, none made up.
TEST_F(LogFaults, VarumMonTakesLogPathsByteForByte) {
    const fs::path dir = m_scratch.path();
    const std::string capture = (dir / "capture.bin").string();
    WriteWhole(capture, kCapture);
    const fs::path named = dir / "caf\xE9.txt";
    ChildProcess given(dir, "given", {"--replay", capture, "--log", named.string()});
    EXPECT_EQ(given.wait(), 0) << given.err();
    EXPECT_TRUE(FileContains(named, "packet text: 'HI~'"));

    const fs::path home = dir / "h\xE9";
    fs::create_directories(home);
    ChildOptions options;
    options.env = {{"HOME", home.string()}};
    ChildProcess byDefault(dir, "default", {"--replay", capture}, options);
    EXPECT_EQ(byDefault.wait(), 0) << byDefault.err();
    EXPECT_TRUE(FileContains(home / "varum2mon.txt", "packet text: 'HI~'"));
    // Nothing else was made: no name with a replacement character.
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        files += entry.is_regular_file() ? 1U : 0U;
    }
    EXPECT_EQ(files, 2u + 1 + 4); // the capture, the two logs, and two .out/.err pairs
}

// The disk fills up under a running monitor and is freed again: a warning when text starts being
// lost and one when writing works again, no torn line in the file but the loss line, and exit
// status 1 with the amount.
TEST_F(LogFaults, VarumMonOnADiskThatFillsUpWarnsAndExitsWithStatusOne) {
    const fs::path mnt = m_scratch.path() / "mnt";
    if (!MountTmpfs(mnt)) {
        GTEST_SKIP() << "no small tmpfs to fill: " << m_mountError;
    }
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const fs::path logPath = mnt / "monitor.txt";
    const std::string name = logPath.string();
    ChildProcess mon(m_scratch.path(), "mon", {"--log", name, pty.portName()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(logPath, "port opened"); })) << mon.err();

    Fill(mnt);
    pty.send(Traffic(20, 'a'));
    const std::string failed = "varum2mon: writing the log " + name +
                               " failed: No space left on device; log text is being lost\n";
    ASSERT_TRUE(PollUntil([&] { return mon.err() == failed; })) << mon.err();
    fs::remove(mnt / "filler");
    pty.send(Traffic(20, 'b'));
    // The rest of the 'a' batch may still be on its way when the room comes back.
    ASSERT_TRUE(PollUntil([&] {
        return CountOf(ReadWhole(logPath), "packet text: 'b~") == 20 &&
               CountOf(mon.err(), "is written again") == 1;
    })) << mon.err();
    EXPECT_EQ(mon.stop(SIGINT), 1);

    const std::string log = ReadWhole(logPath);
    EXPECT_EQ(StrangeLine(log), std::nullopt) << log;
    EXPECT_EQ(CountOf(log, "\r\n@@@@@ "), 1U);
    const size_t loss = log.find(" bytes of log text lost: No space left on device @@@@@\r\n");
    ASSERT_NE(loss, std::string::npos);
    const std::string lost =
        log.substr(log.rfind(' ', loss - 1) + 1, loss - log.rfind(' ', loss - 1) - 1);
    EXPECT_EQ(CountOf(log, "packet text: 'b~"), 20U);
    EXPECT_NE(log.find(" exit _____\r\n"), std::string::npos);
    const std::string err = mon.err();
    EXPECT_EQ(err.substr(0, failed.size()), failed);
    EXPECT_NE(err.find("varum2mon: the log " + name + " is written again; " + lost +
                       " bytes of log text were lost\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("varum2mon: " + lost +
                              " bytes of log text were lost (No space left on device): the log " +
                              name + " is not complete\n"))
        << err;
}

// The pcap file's disk fills up under a running monitor: it says so as it does for the log, the
// records lost are counted, no record is torn, and records are written again once there is room.
TEST_F(LogFaults, VarumMonPcapOnADiskThatFillsUpKeepsWholeRecords) {
    const fs::path mnt = m_scratch.path() / "mnt";
    if (!MountTmpfs(mnt)) {
        GTEST_SKIP() << "no small tmpfs to fill: " << m_mountError;
    }
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string pcap = (mnt / "out.pcap").string();
    const fs::path logPath = m_scratch.path() / "monitor.txt";
    ChildProcess mon(m_scratch.path(), "mon",
                     {"--log", logPath.string(), "--pcap", pcap, pty.portName()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(logPath, "port opened"); })) << mon.err();

    // Records up to the end of the file's first page but for less than one record: once the
    // disk is full, no write can take a whole record, however few the flusher takes out at once
    // (on a loaded machine, one record at a time), until room is made.
    constexpr size_t kRecord = 16 + 4 + 11;
    constexpr size_t kFirst = (4096 - 24) / kRecord;
    static_assert(4096 - 24 - kFirst * kRecord < kRecord);
    pty.send(Traffic(static_cast<int>(kFirst), 'a'));
    ASSERT_TRUE(PollUntil([&] { return ParsePcap(ReadWhole(pcap)).records.size() == kFirst; }));
    Fill(mnt);
    pty.send(Traffic(200, 'b'));
    const std::string failed = "varum2mon: writing the pcap file " + pcap +
                               " failed: No space left on device; pcap data is being lost\n";
    ASSERT_TRUE(PollUntil([&] { return mon.err() == failed; })) << mon.err();
    fs::remove(mnt / "filler");
    pty.send(Traffic(20, 'c'));
    // Each record's batch letter. The rest of the 'b' batch may still be on its way when the room
    // comes back, so the writing again is told by the time the 'c' batch is in, not before.
    const auto tagsOf = [](const PcapFile& file) {
        std::string tags;
        for (const PcapRecord& r : file.records) {
            tags += r.data.size() == 4u + 11u ? r.data[4 + 7] : '?';
        }
        return tags;
    };
    ASSERT_TRUE(PollUntil([&] {
        return tagsOf(ParsePcap(ReadWhole(pcap))).ends_with(std::string(20, 'c')) &&
               CountOf(mon.err(), "is written again") == 1;
    })) << mon.err();
    EXPECT_EQ(mon.stop(SIGINT), 1);

    const PcapFile f = ParsePcap(ReadWhole(pcap));
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.tornBytes, 0u);
    // Every record is one whole packet of its batch; the first and last batches are all there.
    const std::string tags = tagsOf(f);
    EXPECT_EQ(tags.find('?'), std::string::npos);
    EXPECT_EQ(tags.substr(0, kFirst), std::string(kFirst, 'a'));
    EXPECT_EQ(tags.substr(tags.size() - 20), std::string(20, 'c'));
    const size_t lost = (kFirst + 220 - f.records.size()) * kRecord;
    const std::string err = mon.err();
    EXPECT_NE(err.find("varum2mon: the pcap file " + pcap + " is written again; " +
                       std::to_string(lost) + " bytes of pcap data were lost\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("varum2mon: " + std::to_string(lost) +
                              " bytes of pcap data were lost (No space left on device): the "
                              "pcap file " +
                              pcap + " is not complete\n"))
        << err;
    EXPECT_EQ(CountOf(ReadWhole(logPath), "packet text: '"), kFirst + 220u);
}

} // namespace

// The log is a FIFO whose reader has stopped reading (a pager held, say): once both buffers are
// full, every write would wait for ever. A signal still ends varum2mon, within the grace that the
// reader gets, with status 1 and the text lost told: in a replay, whose own thread is the one that
// waits, and while monitoring, where the log's flusher waits (the reader thread drops the text that
// does not fit, and reads on).
TEST_F(LogFaults, VarumMonEndsOnASignalWhileTheLogsReaderDoesNotRead) {
    struct Case {
        const char* what;
        bool live;
    };
    for (const Case c : {Case{"replay", false}, Case{"live", true}}) {
        SCOPED_TRACE(c.what);
        const fs::path fifo = m_scratch.path() / (std::string(c.what) + ".fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // never read
        ASSERT_GE(reader, 0);
        TestPty pty;
        ASSERT_TRUE(pty.ok());
        std::vector<std::string> args = {"--log", fifo.string()};
        const std::string metrics = (m_scratch.path() / "m.prom").string();
        if (c.live) {
            args.insert(args.end(), {"--metrics", metrics, pty.portName()});
        } else {
            args.insert(args.end(), {"--replay", "/dev/zero"});
        }
        ChildProcess mon(m_scratch.path(), c.what, args);
        ASSERT_TRUE(PollUntil([&] { return mon.handles(SIGINT); })) << mon.err();
        if (c.live) {
            // Enough to fill the FIFO and both buffers.
            ASSERT_EQ(fcntl(pty.master(), F_SETFL, O_NONBLOCK), 0);
            const std::vector<uint8_t> traffic = Traffic(20000, 'a');
            size_t sent = 0;
            PollUntil(
                [&] {
                    const ssize_t n =
                        write(pty.master(), traffic.data() + sent, traffic.size() - sent);
                    sent += n > 0 ? static_cast<size_t>(n) : 0;
                    return sent == traffic.size();
                },
                3s);
        }
        // The program has filled the FIFO, or nearly: it takes 64 KiB, in pages that small
        // writes leave part empty. Its writes wait from here on.
        int queued = 0;
        ASSERT_TRUE(PollUntil([&] {
            return ioctl(reader, FIONREAD, &queued) == 0 && queued >= 32768;
        })) << queued;
        // Generous: the grace is two seconds.
        EXPECT_EQ(mon.stop(SIGINT, 15s), 1);
        EXPECT_NE(mon.err().find("its reader stopped taking text"), std::string::npos) << mon.err();
        EXPECT_NE(mon.err().find("bytes of log text were lost"), std::string::npos) << mon.err();
        if (c.live) {
            // The text lost at the end, when the reader's grace ran out, is in the last metrics.
            EXPECT_EQ(MetricOf(ReadWhole(metrics), "varum2mon_log_lost_bytes_total"),
                      LostAtTheEnd(mon.err()))
                << mon.err();
        }
        close(reader);
    }
}

// The last metrics count the whole run, as the log does: a busy line's bytes that the reader
// thread reads while the port is closed are in them.
TEST_F(LogFaults, VarumMonsLastMetricsCountWhatTheLogHolds) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    const fs::path logPath = m_scratch.path() / "monitor.txt";
    const std::string metrics = (m_scratch.path() / "m.prom").string();
    ChildProcess mon(m_scratch.path(), "mon",
                     {"--log", logPath.string(), "--metrics", metrics, pty.portName()});
    ASSERT_TRUE(PollUntil([&] { return FileContains(logPath, "port opened"); })) << mon.err();
    // Packets without a pause, until the monitor has ended: bytes wait for the next read pass
    // whenever the end comes.
    ASSERT_EQ(fcntl(pty.master(), F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const std::vector<uint8_t> traffic = Traffic(50, 'a');
        size_t at = 0;
        while (flooding) {
            pollfd p{pty.master(), POLLOUT, 0};
            if (poll(&p, 1, 10) == 1) {
                const ssize_t n = write(pty.master(), traffic.data() + at, traffic.size() - at);
                at = n > 0 ? (at + static_cast<size_t>(n)) % traffic.size() : at;
            }
        }
    });
    // A few hundred packets' text. (The log grows faster than it could be read: it is read once,
    // at the end.)
    EXPECT_TRUE(PollUntil([&] { return fs::file_size(logPath) > 100000; }));
    EXPECT_EQ(mon.stop(SIGINT), 0) << mon.err();
    flooding = false;
    flood.join();

    const std::string log = ReadWhole(logPath);
    const std::string m = ReadWhole(metrics);
    EXPECT_EQ(MetricOf(m, "varum2mon_received_bytes_total"),
              static_cast<int64_t>(CountOf(log, "Received byte: 0x")))
        << m;
    EXPECT_EQ(MetricOf(m, "varum2mon_packets_total"),
              static_cast<int64_t>(CountOf(log, "Data block received")))
        << m;
    EXPECT_EQ(MetricOf(m, "varum2mon_log_lost_bytes_total"), 0);
    EXPECT_EQ(MetricOf(m, "varum2mon_port_up"), 0) << m;
}

// A FIFO named by --log whose reader quits is told and survived: the monitor goes on, opens it
// again once a new reader is there, and that reader gets the loss line and what follows. Only a
// log on standard output ends the program when its reader goes.
TEST_F(LogFaults, VarumMonGoesOnWhenTheReaderOfAFifoLogQuits) {
    const fs::path fifo = m_scratch.path() / "log.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ChildProcess mon(m_scratch.path(), "mon", {"--log", fifo.string(), pty.portName()});
    std::string got;
    const auto take = [&] {
        char chunk[65536];
        for (ssize_t n = 0; (n = read(reader, chunk, sizeof chunk)) > 0;) {
            got.append(chunk, static_cast<size_t>(n));
        }
    };
    ASSERT_TRUE(PollUntil([&] {
        take();
        return got.find("port opened") != std::string::npos;
    })) << mon.err();
    close(reader);

    const std::string failed = "varum2mon: writing the log " + fifo.string() +
                               " failed: Broken pipe; log text is being lost\n";
    ASSERT_TRUE(PollUntil([&] {
        pty.send("A");
        return mon.err().find(failed) != std::string::npos;
    })) << mon.err();

    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    got.clear();
    ASSERT_TRUE(PollUntil([&] {
        pty.send(std::string("~~\x05\x01\x02\x00\x10OK~", 10));
        take();
        return got.find("packet text: 'OK~'") != std::string::npos;
    })) << mon.err();
    EXPECT_TRUE(std::regex_search(got, std::regex("^\r\n@@@@@ \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d+ "
                                                  "bytes of log text lost: ")))
        << got.substr(0, 200);
    EXPECT_EQ(mon.stop(SIGINT), 1) << "text was lost";
    EXPECT_NE(mon.err().find("varum2mon: the log " + fifo.string() + " is written again; "),
              std::string::npos)
        << mon.err();
    close(reader);
}

namespace {

// The size in the log of the line for a received byte: "Received byte: 0xHH", then a tab and the
// character for 0x20..0x7F, then CR LF.
size_t ByteLineSize(uint8_t byte) {
    return 19 + (byte >= 0x20 && byte <= 0x7F ? 2 : 0) + 2;
}

// Random bytes with no "~", so that no packet begins and no stretch of their lines is taken for
// another.
std::vector<uint8_t> RandomNoise(size_t size) {
    std::mt19937 random(23);
    std::vector<uint8_t> out(size);
    for (uint8_t& b : out) {
        b = static_cast<uint8_t>(random());
        b = b == 0x7E ? 0x7F : b;
    }
    return out;
}

// Walks the log from the opened line to the closed one: each byte's line once and in order, or
// a loss line that counts exactly the lines missing. Returns the bytes the loss lines told.
uint64_t WalkByteLines(const std::string& log, const std::vector<uint8_t>& traffic) {
    const std::regex byteLine("Received byte: 0x([0-9A-F]{2})(\t.)?\r");
    const std::regex lossLine("@@@@@ \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (\\d+) bytes of log text lost: "
                              "not taken as fast as it came @@@@@\r");
    std::istringstream in(log.substr(log.find("port opened")));
    std::string line;
    std::getline(in, line);
    size_t at = 0;
    uint64_t told = 0;
    for (std::smatch m; std::getline(in, line) && !line.starts_with("-----");) {
        if (std::regex_match(line, m, byteLine)) {
            EXPECT_LT(at, traffic.size()) << "more lines than bytes";
            EXPECT_EQ(std::stoi(m[1], nullptr, 16), traffic[std::min(at, traffic.size() - 1)])
                << "at byte " << at;
            ++at;
        } else if (std::regex_match(line, m, lossLine)) {
            const uint64_t lost = std::stoull(m[1]);
            uint64_t skipped = 0;
            while (skipped < lost && at < traffic.size()) {
                skipped += ByteLineSize(traffic[at++]);
            }
            EXPECT_EQ(skipped, lost) << "the loss line's count is not the size of whole lines";
            told += lost;
        } else {
            EXPECT_EQ(line, "\r") << "an unexpected line";
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_EQ(at, traffic.size()) << "lines lost without a loss line";
    return told;
}

} // namespace

// The log is a FIFO whose reader stops reading (a pager held, say) while the line is busy. The
// reader thread keeps taking the line's bytes: the line's writer never waits, and every byte is
// counted. The log text that does not fit is dropped whole and counted; once the reader reads
// again it gets each kept byte's line once and in order, and a loss line where lines are
// missing, telling exactly their size, as the end's message and the metrics do.
TEST_F(LogFaults, VarumMonKeepsTakingTheLineWhileTheLogsReaderStalls) {
    const fs::path fifo = m_scratch.path() / "log.fifo";
    const std::string metrics = (m_scratch.path() / "m.prom").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(pty.watchPortSide());
    ChildProcess mon(m_scratch.path(), "mon",
                     {"--log", fifo.string(), "--metrics", metrics, pty.portName()});
    std::string got;
    ssize_t lastRead = -1;
    const auto take = [&] {
        char chunk[65536];
        while ((lastRead = read(reader, chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<size_t>(lastRead));
        }
    };
    ASSERT_TRUE(PollUntil([&] {
        take();
        return got.find("port opened") != std::string::npos;
    })) << mon.err();

    // 160 kB with a line each, about 4 MB of log text: far more than the FIFO and both buffers.
    const std::vector<uint8_t> traffic = RandomNoise(160000);
    size_t sent = 0;
    EXPECT_TRUE(pty.sendUnblocked(traffic.data(), traffic.size(), 20s, &sent))
        << "the line backed up: " << sent << " bytes sent, " << pty.queuedForPort() << " unread";
    const std::string failed = "varum2mon: writing the log " + fifo.string() +
                               " failed: not taken as fast as it came; log text is being lost\n";
    EXPECT_NE(mon.err().find(failed), std::string::npos) << mon.err();

    // The reader reads again: the loss line comes while monitoring goes on. The end comes once
    // the metrics (written every 5 s) count every byte: none is still on its way to the reader.
    EXPECT_TRUE(PollUntil([&] {
        take();
        return got.find("bytes of log text lost") != std::string::npos;
    }));
    EXPECT_TRUE(PollUntil([&] {
        take();
        return MetricOf(ReadWhole(metrics), "varum2mon_received_bytes_total") ==
               static_cast<int64_t>(traffic.size());
    })) << ReadWhole(metrics);
    EXPECT_EQ(mon.stop(SIGINT), 1) << "text was lost";
    PollUntil([&] {
        take();
        return lastRead == 0;
    });
    close(reader);

    const uint64_t told = WalkByteLines(got, traffic);
    EXPECT_GT(told, 0u);
    EXPECT_NE(mon.err().find("varum2mon: " + std::to_string(told) +
                             " bytes of log text were lost (not taken as fast as it came)"),
              std::string::npos)
        << mon.err();
    EXPECT_NE(mon.err().find("varum2mon: the log " + fifo.string() + " is written again; "),
              std::string::npos)
        << mon.err();
    const std::string m = ReadWhole(metrics);
    EXPECT_EQ(MetricOf(m, "varum2mon_received_bytes_total"), static_cast<int64_t>(traffic.size()));
    EXPECT_EQ(MetricOf(m, "varum2mon_log_lost_bytes_total"), static_cast<int64_t>(told)) << m;
}
