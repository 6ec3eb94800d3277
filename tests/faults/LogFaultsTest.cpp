// The log file breaks under a running monitor: the disk is full, or the log's folder is removed.
// Monitoring goes on, the counters keep counting, the debugger output gets every text, and text
// written once the file can take it again is kept.
#include "app/LogWriter.h"
#include "line/Varum2.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/Pty.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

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

class LogFaults : public ::testing::Test {
protected:
    void TearDown() override {
        InstallLogSink(nullptr);
        if (!m_mount.empty()) {
            umount2(m_mount.c_str(), MNT_DETACH);
        }
    }

    // Monitors a pty with the log at logPath: one batch of traffic, then brokenOrMended(), then
    // a second batch. Returns the debugger texts written after brokenOrMended().
    std::u16string Monitor(const std::string& logPath, const std::function<void()>& between) {
        TextCapture capture;
        CLogWriter log;
        log.SetLogFile(Utf8ToUtf16(logPath));
        InstallLogSink(&log);
        WriteLog(u"\n!!!!! start !!!!!\n");

        TestPty pty;
        EXPECT_TRUE(pty.ok());
        CVarum2 reader;
        EXPECT_EQ(reader.Open(Utf8ToUtf16(pty.portName())), 0);
        const std::vector<uint8_t> first = Traffic(20, 'a');
        const std::vector<uint8_t> second = Traffic(30, 'b');
        auto countedReaches = [&reader](size_t n) {
            return PollUntil([&] {
                std::lock_guard lock(reader.m_csStats);
                return reader.m_nBytesReceived == static_cast<int64_t>(n);
            });
        };

        pty.send(first);
        EXPECT_TRUE(countedReaches(first.size()));
        log.Flush(); // whatever the file does with it, it is done now
        const size_t before = capture.joined().size();
        between();
        pty.send(second);
        EXPECT_TRUE(countedReaches(first.size() + second.size()));
        EXPECT_EQ(reader.m_nPacketCount.load(), 50);

        reader.Close();
        WriteLog(u"\n----- closed -----\n");
        log.Close();
        InstallLogSink(nullptr);

        std::vector<uint8_t> all = first;
        all.insert(all.end(), second.begin(), second.end());
        EXPECT_EQ(capture.receivedBytes(), all) << "the debugger output lost or reordered bytes";
        return capture.joined().substr(before);
    }

    // A tmpfs of its own, filled up to the last byte. Skips when mounting is not possible.
    bool MountFullTmpfs(const fs::path& dir) {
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
        const int fd = open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::vector<char> block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        char one = 'x';
        while (write(fd, &one, 1) > 0) {
        }
        close(fd);
        return true;
    }

    ScratchDir m_scratch;
    std::string m_mount;
    std::string m_mountError = "only root may mount a tmpfs";
};

// Every write fails with ENOSPC: monitoring goes on and the debugger output has every text.
TEST_F(LogFaults, DevFullLog) {
    const std::u16string after = Monitor("/dev/full", [] {});
    const std::string text = Utf16ToUtf8(after);
    EXPECT_EQ(CountOf(text, "Data block received"), 30U) << text;
    EXPECT_NE(text.find("\n----- closed -----\n"), std::string::npos) << text;
}

TEST_F(LogFaults, FullFileSystemKeepsWhatFitsOnceThereIsRoomAgain) {
    const fs::path mnt = m_scratch.path() / "mnt";
    if (!MountFullTmpfs(mnt)) {
        GTEST_SKIP() << "no small tmpfs to fill: " << m_mountError;
    }
    const fs::path logPath = mnt / "monitor.txt";
    const std::u16string after = Monitor(logPath.string(), [&] { fs::remove(mnt / "filler"); });
    // Text that met the full disk is gone; everything written once there was room again is in
    // the file, whole and in order.
    EXPECT_EQ(ReadWhole(logPath), LogFileForm(after));
}

TEST_F(LogFaults, LogFolderRemovedWhileRunning) {
    const fs::path dir = m_scratch.path() / "logs";
    fs::create_directories(dir);
    const std::u16string after =
        Monitor((dir / "monitor.txt").string(), [&] { fs::remove_all(dir); });
    // The second batch of traffic and the closing line still reached the debugger output, and
    // the writer did not make the folder again to write into it.
    const std::string text = Utf16ToUtf8(after);
    EXPECT_EQ(CountOf(text, "Data block received"), 30U) << text;
    EXPECT_NE(text.find("\n----- closed -----\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(dir));
}

} // namespace
