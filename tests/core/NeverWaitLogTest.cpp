// A writer that may not wait (the reader thread of a live port) writes to a FIFO log whose reader
// stalls on command. Each case brings the writer to the point where both buffers are full, in a
// known state, and then writes what does not fit: whatever is dropped is dropped as whole lines,
// the loss line stands exactly where they are missing and counts exactly their bytes, and nothing
// written after the gap goes before its loss line.
#include "app/LogWriter.h"
#include "line/WideText.h"
#include "tests/support/Files.h"
#include "tests/support/FixedClock.h"
#include "tests/support/LogText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The reading end of a FIFO log; it reads only when told.
class StallingReader {
public:
    explicit StallingReader(const std::string& path) {
        if (mkfifo(path.c_str(), 0600) == 0) {
            m_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    ~StallingReader() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    StallingReader(const StallingReader&) = delete;
    StallingReader& operator=(const StallingReader&) = delete;

    bool ok() const { return m_fd >= 0; }
    // The FIFO holds all it can take: the log's writes wait for the reader.
    bool IsFull() const {
        int queued = 0;
        return ioctl(m_fd, FIONREAD, &queued) == 0 && queued >= fcntl(m_fd, F_GETPIPE_SZ);
    }
    // Reads until n bytes have been read in all, and not one more.
    bool ReadUpTo(size_t n) { return Read(n); }
    // Reads until the writer has closed the FIFO.
    std::string ReadToEnd() {
        Read(SIZE_MAX);
        return m_got;
    }

private:
    bool Read(size_t total) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        char chunk[65536];
        while (m_got.size() < total && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            poll(&p, 1, 100);
            const ssize_t n = read(m_fd, chunk, std::min(sizeof chunk, total - m_got.size()));
            if (n == 0) {
                return false; // the writer closed it
            }
            m_got.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        }
        return m_got.size() >= total;
    }

    int m_fd = -1;
    std::string m_got;
};

// Bytes of a text without a line break in the log (one byte a unit: all texts here are ASCII),
// and what the writer reserves for it when it looks whether it fits.
constexpr size_t kUnitBytesReserved = 3;

// The writer's state that every case starts from: the flusher waits for the stalled reader with a
// buffer of kHeadSize bytes, and the buffer being filled holds exactly
// kBufferSize - kRoomLeft bytes of filler lines. Each line written is kept in lines.
struct Stalled {
    static constexpr size_t kHeadSize = 200001; // more than a FIFO takes
    static constexpr size_t kRoomLeft = 300;
    std::vector<std::string> lines; // as they are in the file, with CR LF
};

void FillTheBuffers(CLogWriter& log, StallingReader& reader, Stalled& s) {
    log.WriteLog(Utf8ToUtf16(std::string(Stalled::kHeadSize - 2, 'a') + "\n"));
    s.lines.push_back(std::string(Stalled::kHeadSize - 2, 'a') + "\r\n");
    ASSERT_TRUE(PollUntil([&] { return reader.IsFull(); })) << "the flusher took no buffer";
    // Lines of up to 1000 bytes, each short enough to fit where it goes.
    const size_t target = CLogWriter::kBufferSize - Stalled::kRoomLeft;
    size_t used = 0;
    for (int i = 0; used < target; ++i) {
        const size_t rem = target - used;
        size_t size = std::min({size_t{1000}, rem, (CLogWriter::kBufferSize - used) / 3 + 1});
        size -= rem - size == 1 ? 1 : 0; // no line of 1 byte: it would have no CR LF
        std::string line = "fill " + std::to_string(i) + " ";
        line.resize(size - 2, 'f');
        log.WriteLog(Utf8ToUtf16(line + "\n"));
        s.lines.push_back(line + "\r\n");
        used += size;
    }
}

// The log as the reader got it, line by line: each line written is there whole and in order, or
// missing within a gap that a loss line closes at once, telling exactly the gap's bytes. Returns
// the bytes that the loss lines told.
uint64_t ExpectWholeLinesAndLossLinesInPlace(const std::string& got,
                                             const std::vector<std::string>& lines) {
    static const std::regex loss("@@@@@ 12:34:56\\.789 (\\d+) bytes of log text lost: not taken "
                                 "as fast as it came @@@@@\r\n");
    size_t at = 0;   // in got
    size_t next = 0; // the next line expected
    uint64_t told = 0;
    while (at < got.size()) {
        std::smatch m;
        const std::string rest = got.substr(at, 512);
        if (rest.starts_with("\r\n@@@@@") &&
            std::regex_search(rest.cbegin() + 2, rest.cend(), m, loss,
                              std::regex_constants::match_continuous)) {
            const uint64_t lost = std::stoull(m[1]);
            uint64_t skipped = 0;
            while (skipped < lost && next < lines.size()) {
                skipped += lines[next++].size();
            }
            EXPECT_EQ(skipped, lost) << "the loss line at byte " << at << " does not count whole "
                                     << "lines up to its place";
            told += lost;
            at += 2 + static_cast<size_t>(m.length(0));
            continue;
        }
        if (next >= lines.size() || got.compare(at, lines[next].size(), lines[next]) != 0) {
            ADD_FAILURE() << "at byte " << at
                          << " a torn line or one out of place: " << got.substr(at, 80)
                          << "\nexpected: "
                          << (next < lines.size() ? lines[next].substr(0, 80) : "(the end)");
            return told;
        }
        at += lines[next++].size();
    }
    EXPECT_EQ(next, lines.size()) << "lines missing at the end without a loss line";
    return told;
}

// Closes the log while the reader reads again; returns what it got.
std::string CloseWhileReading(CLogWriter& log, StallingReader& reader) {
    std::thread closer([&] { log.Close(); });
    std::string got = reader.ReadToEnd();
    closer.join();
    return got;
}

} // namespace

// A line that the decoder writes in three texts (a packet's length, its bytes, the line break)
// comes while both buffers are full: the whole line is dropped, not its first text kept and the
// rest dropped; the loss line stands where the line was and counts all of it.
TEST(NeverWaitLog, ALineOfSeveralTextsIsDroppedWhole) {
    const FixedClock clock;
    ScratchDir dir;
    CLogWriter log;
    StallingReader reader(dir.file("fifo")); // gone before the log: no wait for it is left
    ASSERT_TRUE(reader.ok());
    log.SetLogPath(dir.file("fifo"));
    log.SetNeverWait(true);
    Stalled s;
    FillTheBuffers(log, reader, s);
    if (HasFatalFailure()) {
        return;
    }

    // The length fits in the room left, with its bytes it does not.
    const std::string length = "Data block received, length: 57\t\t";
    std::string hex;
    for (int i = 0; i < 57; ++i) {
        hex += "7E ";
    }
    static_assert(Stalled::kRoomLeft >= 33 * kUnitBytesReserved);
    CLogBatch batch;
    for (const std::string& text : {length, hex, std::string("\n"), std::string("next\n")}) {
        batch.Add(Utf8ToUtf16(text));
    }
    log.WriteLogBatch(batch);
    s.lines.push_back(length + hex + "\r\n");
    s.lines.push_back("next\r\n");
    EXPECT_EQ(log.Health().error, kLogFellBehind);

    const std::string got = CloseWhileReading(log, reader);
    const uint64_t told = ExpectWholeLinesAndLossLinesInPlace(got, s.lines);
    EXPECT_GE(told, length.size() + hex.size() + 2);
    EXPECT_EQ(told, log.Health().bytesLost);
}

namespace {

// Pins this thread (and the threads that it starts later) to the first processor it may run on.
bool PinToOneProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return false;
    }
    for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            return sched_setaffinity(0, sizeof set, &set) == 0;
        }
    }
    return false;
}

// The state letter of a thread of this process ('S' while it sleeps).
char ThreadState(pid_t tid) {
    const std::string stat = ReadWhole("/proc/self/task/" + std::to_string(tid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

} // namespace

// A text that does not fit waits for the full buffer's write (kFullBufferGrace). The reader takes
// that buffer, and the flusher at once takes the next one, before the waiting writer runs again:
// the buffer being filled is now empty, and the text fits. It is kept, in its place; a text
// written after it goes after it. The order of the threads is forced: all run on one processor,
// and the waiting writer only when nothing else can (SCHED_IDLE).
TEST(NeverWaitLog, ATextThatWaitsIsKeptWhenTheFlusherFreesTheBufferBeforeItRuns) {
    const FixedClock clock;
    std::string skip;
    std::thread scenario([&] {
        if (!PinToOneProcessor()) {
            skip = "cannot pin the test to one processor";
            return;
        }
        ScratchDir dir;
        CLogWriter log;
        StallingReader reader(dir.file("fifo")); // gone before the log: no wait for it is left
        ASSERT_TRUE(reader.ok());
        log.SetLogPath(dir.file("fifo"));
        log.SetNeverWait(true);
        Stalled s;
        FillTheBuffers(log, reader, s); // the flusher runs on this processor too
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        const std::string late(200, 'x');
        static_assert(200 * kUnitBytesReserved > Stalled::kRoomLeft);

        std::atomic<pid_t> tid{0};
        std::thread writer([&] {
            const sched_param idle{};
            tid = pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) == 0 ? gettid() : -1;
            log.WriteLog(Utf8ToUtf16(late + "\n"));
        });
        // The late text waits for the full buffer's write (its thread sleeps), however long the
        // checks take: the grace starts only then.
        const bool bWaits =
            PollUntil([&] { return tid < 0 || (tid > 0 && ThreadState(tid) == 'S'); });
        // All of the first buffer, and not a byte of the second: the flusher takes the second
        // and waits for the reader again.
        const bool bRead = bWaits && tid > 0 && reader.ReadUpTo(Stalled::kHeadSize);
        writer.join();
        if (tid < 0) {
            skip = "cannot run a thread with SCHED_IDLE";
            CloseWhileReading(log, reader);
            return;
        }
        EXPECT_TRUE(bWaits) << "the late text did not wait";
        EXPECT_TRUE(bRead);
        s.lines.push_back(late + "\r\n");
        log.WriteLog(u"after\n");
        s.lines.push_back("after\r\n");

        const std::string got = CloseWhileReading(log, reader);
        ExpectWholeLinesAndLossLinesInPlace(got, s.lines);
        EXPECT_EQ(log.Health().bytesLost, 0u);
    });
    scenario.join();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
}
