// The log file breaks under a running monitor: the disk is full, or the log's folder is removed.
// Monitoring goes on, the counters keep counting, the debugger output gets every text, the lost
// text is counted and told in the file, and text written once the file can take it again is kept;
// varum2mon warns and exits with status 1. And a log that cannot be opened at all stops varum2mon
// before it opens a port.
#include "app/LogWriter.h"
#include "line/Varum2.h"
#include "tests/faults/FaultSupport.h"
#include "tests/support/Pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace {

using namespace faults;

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

// The file form of texts: "\n" becomes CR LF; the texts here are plain ASCII.
std::string FileForm(const std::u16string& texts) {
    std::string out;
    for (const char16_t c : texts) {
        if (c == u'\n') {
            out += '\r';
        }
        out += static_cast<char>(c);
    }
    return out;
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
            EXPECT_TRUE(WaitUntil([&] {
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
    EXPECT_EQ(m_health.bytesLost, FileForm(segments[0]).size());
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
              FileForm(segments[0]) +
                  LossLine(FileForm(segments[1]).size(), "No space left on device") +
                  FileForm(segments[2]));
    EXPECT_EQ(m_health.state, LogState::Recovered);
    EXPECT_EQ(m_health.bytesLost, FileForm(segments[1]).size());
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
              LossLine(FileForm(segments[1]).size(), "No such file or directory") +
                  FileForm(segments[2]));
    EXPECT_EQ(m_health.state, LogState::Recovered);
    EXPECT_EQ(m_health.error, ENOENT);
}

} // namespace
