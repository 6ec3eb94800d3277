#include "app/LogWriter.h"
#include "line/WideText.h"
#include "tests/support/Files.h"
#include "tests/support/FixedClock.h"
#include "tests/support/LogText.h"
#include "tests/support/TextCapture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class ScopedLocale {
public:
    explicit ScopedLocale(const char* name) : m_old(std::setlocale(LC_ALL, nullptr)) {
        m_ok = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~ScopedLocale() { std::setlocale(LC_ALL, m_old.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    bool ok() const { return m_ok; }

private:
    std::string m_old;
    bool m_ok = false;
};

std::string WriteInLocale(const char* locale, const std::u16string& text) {
    ScopedLocale scoped(locale);
    EXPECT_TRUE(scoped.ok()) << locale;
    ScratchDir dir;
    {
        CLogWriter log;
        log.SetLogFile(Utf8ToUtf16(dir.file("log.txt")));
        log.WriteLog(text);
    }
    return ReadWhole(dir.file("log.txt"));
}

TEST(LogWriter, WritesTextsUnchangedWithCrLfAndAppends) {
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    std::ofstream(path, std::ios::binary) << "old content\n";
    {
        CLogWriter log;
        log.SetLogFile(Utf8ToUtf16(path));
        log.WriteLog(u"a\nb");
        log.WriteLog(u"100% %s %d\n");
        log.WriteLog(u"cr\r\n");
        log.WriteLog(u"");
    }
    EXPECT_EQ(ReadWhole(path), "old content\na\r\nb100% %s %d\r\ncr\r\r\n");
}

TEST(LogWriter, CharacterSetFollowsTheLocale) {
    const std::u16string text = u"A\u00E9\u20AC\U0001F600\n";
    // UTF-8 locale: UTF-8, line feed as CR LF.
    EXPECT_EQ(WriteInLocale("C.UTF-8", text), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\n");
    // The C locale: up to U+00FF as the byte of that value; what it cannot hold becomes "?" and
    // the rest of the text is still written.
    EXPECT_EQ(WriteInLocale("C", text), "A\xE9??\r\n");
    // A lone surrogate is no character: in UTF-8 the replacement character stands for it, as in
    // every other conversion of the program's texts.
    EXPECT_EQ(WriteInLocale("C.UTF-8", std::u16string(u"x") + char16_t(0xD800) + u"y"),
              "x\xEF\xBF\xBDy");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(u"x") + char16_t(0xDC00)), "x\xEF\xBF\xBD");
}

TEST(LogWriter, OtherCharacterSetsGoThroughIconv) {
    ScratchDir locales;
    const std::string cmd =
        "localedef -i ru_RU -f KOI8-R '" + locales.file("ru_RU.KOI8-R") + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        GTEST_SKIP() << "localedef cannot build ru_RU.KOI8-R here";
    }
    setenv("LOCPATH", locales.path().c_str(), 1);
    // "Привет" in KOI8-R; the euro sign does not exist there.
    const std::string got =
        WriteInLocale("ru_RU.KOI8-R", u"\u041F\u0440\u0438\u0432\u0435\u0442 \u20AC!\n");
    unsetenv("LOCPATH");
    EXPECT_EQ(got, "\xF0\xD2\xC9\xD7\xC5\xD4 ?!\r\n");
}

TEST(LogWriter, AFileThatCannotBeOpenedIsToldWithItsReason) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"empty path", "", ENOENT},
        {"missing folder", dir.file("missing/folder/log.txt"), ENOENT},
        {"a folder", dir.path().string(), EISDIR},
        // Nobody reads it: the open must not wait for a reader.
        {"FIFO without a reader", dir.file("fifo"), ENXIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextCapture capture;
        CLogWriter log;
        log.SetLogPath(c.path);
        EXPECT_EQ(log.Health().state, LogState::NotTried);
        log.WriteLog(u"one\n");
        const LogHealth h = log.Health();
        EXPECT_EQ(h.state, LogState::CannotOpen);
        EXPECT_EQ(h.error, c.error);
        EXPECT_EQ(h.episode, 1u);
        EXPECT_EQ(LogFailureReason(h), std::strerror(c.error));
        log.WriteLog(u"two % three\n");
        log.Flush(); // too early for another attempt: the text is lost, and counted
        EXPECT_EQ(log.Health().bytesLost, 18u);
        EXPECT_EQ(capture.texts(), (std::vector<std::u16string>{u"one\n", u"two % three\n"}));
    }
}

TEST(LogWriter, AFolderThatAppearsLaterStartsTheLogWithTheLossLine) {
    FixedClock clock;
    ScratchDir dir;
    const std::string path = dir.file("later/log.txt");
    CLogWriter log;
    log.SetLogPath(path);
    log.WriteLog(u"lost\n");
    log.Flush();
    ASSERT_EQ(mkdir(dir.file("later").c_str(), 0700), 0);
    // Text that waits in the buffer for the next attempt is kept.
    log.WriteLog(u"kept\n");
    EXPECT_EQ(log.TryOpen().state, LogState::Recovered);
    log.WriteLog(u"more\n");
    log.Close();
    EXPECT_EQ(ReadWhole(path), "\r\n@@@@@ 12:34:56.789 6 bytes of log text lost: No such file or "
                               "directory @@@@@\r\nkept\r\nmore\r\n");
    const LogHealth h = log.Health();
    EXPECT_EQ(h.state, LogState::Recovered);
    EXPECT_EQ(h.bytesLost, 6u);
    EXPECT_EQ(h.episode, 1u);
}

// However many texts arrive, a file that cannot be opened is tried once a second at most.
TEST(LogWriter, AFileThatCannotBeOpenedIsTriedOnceASecond) {
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    const int holder = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);

    const auto started = std::chrono::steady_clock::now();
    int opens = 0;
    {
        CLogWriter log;
        log.SetLogPath(path);
        for (int i = 0; i < 20000; ++i) {
            log.WriteLog(u"Received byte: 0x41\tA\n");
        }
        log.Flush();
        const LogHealth h = log.Health();
        EXPECT_EQ(h.state, LogState::CannotOpen);
        EXPECT_TRUE(h.inUse);
        EXPECT_EQ(LogFailureReason(h), "in use by another monitor");
        EXPECT_EQ(h.bytesLost, 20000u * 23);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        alignas(inotify_event) char events[64 * 1024];
        for (ssize_t n = 0; (n = read(watch, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                opens += (e->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        EXPECT_LE(opens, 1 + seconds + 1) << "opened " << opens << " times in " << seconds << " s";
        EXPECT_GE(opens, 1);
    }
    close(watch);
    close(holder);
    EXPECT_EQ(ReadWhole(path), "");
}

// On a silent line the start banner still reaches a log whose folder appears only after the first
// attempts: the file is tried on the clock, and the text written before it opened is kept for it.
TEST(LogWriter, AFolderThatAppearsLaterOnASilentLineGetsTheTextKeptForIt) {
    ScratchDir dir;
    const std::string path = dir.file("later/log.txt");
    CLogWriter log;
    log.SetLogPath(path);
    log.WriteLog(u"!!!!! banner\n");
    ASSERT_EQ(log.Health().state, LogState::CannotOpen);
    // Nothing to wait for: a retry on the clock fails meanwhile (the writer used to drop the
    // banner there, and then wait for the next text before it tried again).
    std::this_thread::sleep_for(CLogWriter::kRetryInterval * 3 / 2);
    ASSERT_EQ(mkdir(dir.file("later").c_str(), 0700), 0);
    EXPECT_TRUE(
        PollUntil([&] { return ReadWhole(path) == "!!!!! banner\r\n"; }, std::chrono::seconds(10)))
        << ReadWhole(path);
    const LogHealth h = log.Health();
    EXPECT_EQ(h.state, LogState::Open);
    EXPECT_EQ(h.bytesLost, 0u);
}

TEST(LogWriter, HealthListenerHearsEveryChange) {
    ScratchDir dir;
    CLogWriter log;
    std::mutex mutex; // the listener runs on whichever thread saw the change
    std::vector<LogState> heard;
    log.SetHealthListener([&] {
        const std::lock_guard lock(mutex);
        heard.push_back(log.Health().state);
    });
    log.SetLogPath(dir.file("folder/log.txt"));
    log.WriteLog(u"a\n");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    log.WriteLog(u"b\n");
    log.TryOpen();
    log.Close();
    log.SetHealthListener(nullptr);
    EXPECT_EQ(heard, (std::vector<LogState>{LogState::CannotOpen, LogState::Open}));
}

TEST(LogWriter, TwoThreadsKeepEachTextWhole) {
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    constexpr int kTexts = 20000;
    {
        CLogWriter log;
        log.SetLogFile(Utf8ToUtf16(path));
        auto writer = [&log](char16_t mark) {
            // Long enough that a split text would show.
            const std::u16string text = u"<" + std::u16string(40, mark) + u">\n";
            for (int i = 0; i < kTexts; ++i) {
                log.WriteLog(text);
            }
        };
        std::thread a(writer, u'a');
        std::thread b(writer, u'b');
        a.join();
        b.join();
    }
    std::istringstream lines(ReadWhole(path));
    std::string line;
    int counts[2] = {0, 0};
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.size(), 43u) << line;
        ASSERT_TRUE(line == "<" + std::string(40, 'a') + ">\r" ||
                    line == "<" + std::string(40, 'b') + ">\r")
            << line;
        ++counts[line[1] - 'a'];
    }
    EXPECT_EQ(counts[0], kTexts);
    EXPECT_EQ(counts[1], kTexts);
}

// The reader thread hands a read chunk's texts over as one batch: in the file they stay together
// and in order, also where a batch fills one buffer and goes on in the next, and another thread's
// texts land only between batches; the debugger output still takes them text for text.
TEST(LogWriter, ABatchStaysTogetherAmongAnotherThreadsTexts) {
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    constexpr int kBatches = 8000; // about 3 MB of text: many buffers, many batches cut by them
    constexpr int kPerBatch = 8;
    TextCapture capture;
    {
        CLogWriter log;
        log.SetLogFile(Utf8ToUtf16(path));
        InstallLogSink(&log);
        std::thread chunks([] {
            for (int b = 0; b < kBatches; ++b) {
                const CLogBatchScope batch;
                for (int k = 0; k < kPerBatch; ++k) {
                    WriteLog(Utf8ToUtf16("c" + std::to_string(b) + "." + std::to_string(k) +
                                         std::string(32, '.') + "\n"));
                }
            }
        });
        std::thread other([] {
            for (int i = 0; i < kBatches * kPerBatch; ++i) {
                WriteLog(u"other\n");
            }
        });
        chunks.join();
        other.join();
        UninstallLogSink(&log);
    }
    std::istringstream lines(ReadWhole(path));
    std::string line;
    int nextBatch = 0;
    int inBatch = 0; // lines of the current batch seen so far
    int others = 0;
    while (std::getline(lines, line)) {
        if (line == "other\r") {
            ASSERT_EQ(inBatch, 0) << "another thread's text inside batch " << nextBatch;
            ++others;
            continue;
        }
        ASSERT_EQ(line, "c" + std::to_string(nextBatch) + "." + std::to_string(inBatch) +
                            std::string(32, '.') + "\r");
        if (++inBatch == kPerBatch) {
            inBatch = 0;
            ++nextBatch;
        }
    }
    EXPECT_EQ(nextBatch, kBatches);
    EXPECT_EQ(others, kBatches * kPerBatch);
    EXPECT_EQ(capture.texts().size(), 2u * kBatches * kPerBatch);
}

// A writer that wakes its own thread for new text (the pcap writer, for a record that the
// reader thread writes within a read chunk's batch) does so once the batch has gone to the sink,
// once however often it asked, so that the chunk's records go out in one write; with no batch
// open, at once.
TEST(LogWriter, AWakeUpAskedWithinABatchComesWhenTheBatchEnds) {
    int woken = 0;
    const auto wake = [](void* count) { ++*static_cast<int*>(count); };
    WakeAfterThreadBatch(wake, &woken);
    EXPECT_EQ(woken, 1);
    {
        const CLogBatchScope chunk;
        WakeAfterThreadBatch(wake, &woken);
        WakeAfterThreadBatch(wake, &woken);
        EXPECT_EQ(woken, 1);
    }
    EXPECT_EQ(woken, 2);
    { const CLogBatchScope empty; }
    EXPECT_EQ(woken, 2);
}

TEST(LogWriter, TextLargerThanTheBufferIsWrittenWhole) {
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    std::u16string big(CLogWriter::kBufferSize, u'\u00E9'); // 2 bytes each in UTF-8
    big += u"\n";
    ScopedLocale utf8("C.UTF-8");
    {
        CLogWriter log;
        log.SetLogFile(Utf8ToUtf16(path));
        log.WriteLog(u"start ");
        log.WriteLog(big);
        log.WriteLog(u"end");
    }
    const std::string got = ReadWhole(path);
    ASSERT_EQ(got.size(), 6 + 2 * CLogWriter::kBufferSize + 2 + 3);
    EXPECT_EQ(got.substr(0, 8), "start \xC3\xA9");
    EXPECT_EQ(got.substr(got.size() - 5), "\r\nend");
}

TEST(LogWriter, KilledProcessLosesOnlyTheLastMoments) {
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CLogWriter log;
        log.SetLogFile(Utf8ToUtf16(path));
        log.WriteLog(u"written before the kill\n");
        pause(); // until SIGKILL
        _exit(0);
    }
    // The text reaches the file by itself, without a Flush; then the kill.
    EXPECT_TRUE(PollUntil([&] { return !ReadWhole(path).empty(); }, std::chrono::seconds(5)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadWhole(path), "written before the kill\r\n");
}

TEST(LogWriter, FreeWriteLogGoesToTheInstalledWriterOnly) {
    ScratchDir dir;
    TextCapture capture;
    {
        CLogWriter log;
        log.SetLogFile(Utf8ToUtf16(dir.file("log.txt")));
        InstallLogSink(&log);
        WriteLog(u"installed\n");
    } // destroying the writer uninstalls it
    EXPECT_EQ(InstalledLogSink(), nullptr);
    WriteLog(u"nowhere\n");
    EXPECT_EQ(ReadWhole(dir.file("log.txt")), "installed\r\n");
    EXPECT_EQ(capture.texts(), std::vector<std::u16string>{u"installed\n"});
}

} // namespace

// The local date changes between two texts: the second is preceded by the date line, once.
TEST(LogWriter, ANewDateIsToldBeforeTheFirstTextOfTheDay) {
    FixedClock clock(SYSTEMTIME{2025, 3, 3, 5, 23, 59, 59, 999});
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    CLogWriter log;
    log.SetLogPath(path);
    log.WriteLog(u"evening\n");
    clock.Set(SYSTEMTIME{2025, 3, 4, 6, 0, 0, 0, 1});
    log.WriteLog(u"midnight\n");
    CLogBatch batch;
    batch.Add(u"batch\n");
    log.WriteLogBatch(batch);
    clock.Set(SYSTEMTIME{2026, 1, 4, 1, 0, 0, 0, 0}); // a year later, days skipped
    log.WriteLogBatch(batch);
    log.Close();
    EXPECT_EQ(ReadWhole(path), "evening\r\n"
                               "\r\n%%%%% 06-03-2025 %%%%%\r\nmidnight\r\nbatch\r\n"
                               "\r\n%%%%% 01-01-2026 %%%%%\r\nbatch\r\n");
}

// Texts stamped on two threads while the clock crosses midnight: whatever their order, none
// stamped with the new date stands before the date line, and there is one date line.
TEST(LogWriter, TheDateLineComesBeforeEveryTextOfTheNewDayFromAnyThread) {
    static std::atomic<int> ticks{0}; // a clock that moves 1 ms at every reading
    SetLocalTimeSource([](SYSTEMTIME* t) {
        const int ms = 86399000 + ticks.fetch_add(1); // from 23:59:59.000
        const bool next = ms >= 86400000;
        const int in = next ? ms - 86400000 : ms;
        *t = SYSTEMTIME{2025,
                        3,
                        static_cast<uint16_t>(next ? 4 : 3),
                        static_cast<uint16_t>(next ? 6 : 5),
                        static_cast<uint16_t>(in / 3600000),
                        static_cast<uint16_t>(in / 60000 % 60),
                        static_cast<uint16_t>(in / 1000 % 60),
                        static_cast<uint16_t>(in % 1000)};
    });
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    {
        CLogWriter log;
        log.SetLogPath(path);
        auto writer = [&log](char name) {
            for (int i = 0; i < 2000; ++i) {
                SYSTEMTIME t{};
                systime::GetLocalTime(
                    &t); // stamped first, written after: as the monitor's texts are
                log.WriteLog(
                    Utf8ToUtf16(std::string(1, name) + " day " + std::to_string(t.wDay) + "\n"));
            }
        };
        std::thread a(writer, 'a');
        std::thread b(writer, 'b');
        a.join();
        b.join();
    }
    SetLocalTimeSource(nullptr);
    const std::string text = ReadWhole(path);
    ASSERT_EQ(CountOf(text, "%%%%%"), 2u) << text.substr(0, 2000);
    const size_t dateLine = text.find("\r\n%%%%% 06-03-2025 %%%%%\r\n");
    ASSERT_NE(dateLine, std::string::npos);
    EXPECT_EQ(text.find("day 6"), text.find("day 6", dateLine));
    EXPECT_EQ(CountOf(text, "day 5") + CountOf(text, "day 6"), 4000u);
}

// Reopen after the file was renamed away, as logrotate does: the texts before it stay in the old
// file, the new file starts with the reopen line. Text goes out as soon as it comes, so a second
// reopen asked at once is joined to the first only when that one was not made yet: one or two
// reopen lines, and nothing lost or doubled either way.
TEST(LogWriter, ReopenStartsANewFileAtThePath) {
    FixedClock clock;
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    CLogWriter log;
    log.SetLogPath(path);
    log.WriteLog(u"old\n");
    log.Flush();
    ASSERT_EQ(rename(path.c_str(), dir.file("log.txt.1").c_str()), 0);
    log.WriteLog(u"still old\n"); // before the reopen was asked: the renamed file's
    log.Reopen(u"prog");
    log.Reopen(u"prog");
    log.WriteLog(u"new\n");
    log.Close();
    EXPECT_EQ(ReadWhole(dir.file("log.txt.1")), "old\r\nstill old\r\n");
    const std::string reopened = "&&&&& 05-03-2025 12:34:56.789 prog log reopened &&&&&\r\n";
    const std::string text = ReadWhole(path);
    EXPECT_TRUE(text == reopened + "new\r\n" || text == reopened + reopened + "new\r\n") << text;
    EXPECT_EQ(log.Health().state, LogState::Open);
}

// Asked while the log cannot be written, a reopen tries the path at once; the new file starts
// with the reopen line, and the loss line follows it.
TEST(LogWriter, ReopenWhileTheLogFailsTriesThePathAtOnce) {
    FixedClock clock;
    ScratchDir dir;
    const std::string path = dir.file("later/log.txt");
    CLogWriter log;
    log.SetLogPath(path);
    log.WriteLog(u"lost\n");
    log.Flush();
    ASSERT_EQ(log.Health().state, LogState::CannotOpen);
    ASSERT_EQ(mkdir(dir.file("later").c_str(), 0700), 0);
    log.Reopen(u"prog");
    log.WriteLog(u"kept\n");
    log.Flush(); // well within the second that the next paced attempt would wait
    EXPECT_EQ(ReadWhole(path), "&&&&& 05-03-2025 12:34:56.789 prog log reopened &&&&&\r\n"
                               "\r\n@@@@@ 12:34:56.789 6 bytes of log text lost: No such file or "
                               "directory @@@@@\r\nkept\r\n");
    EXPECT_EQ(log.Health().state, LogState::Recovered);
    log.Close();
}

// A log on standard output or on a FIFO is not opened anew (its reader would see an end of
// file), and gets no reopen line.
TEST(LogWriter, ReopenLeavesADescriptorOrAFifoAsItIs) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool byPath : {false, true}) {
        SCOPED_TRACE(byPath);
        const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        {
            CLogWriter log;
            if (byPath) {
                log.SetLogPath(fifo);
            } else {
                log.UseDescriptor(writer);
            }
            log.WriteLog(u"a\n");
            log.Reopen(u"prog");
            log.WriteLog(u"b\n");
        }
        close(writer);
        char buf[64];
        const ssize_t n = read(reader, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "a\r\nb\r\n");
        close(reader);
    }
}

namespace {

// Fixed-size numbered records, each kRecordSize bytes in the file: "record NNNNNNNN xxx…" with CR
// LF in a text log, "RNNNNNNNN xxx…" in a binary one.
constexpr size_t kRecordSize = 64;

std::string Record(int i, bool bBinary) {
    char head[32];
    const int n = std::snprintf(head, sizeof head, bBinary ? "R%08d " : "record %08d ", i);
    std::string record(head, static_cast<size_t>(n));
    record.resize(kRecordSize - (bBinary ? 0 : 2), 'x');
    return bBinary ? record : record + "\n";
}

// Reads the FIFO until its writer has closed it (or the deadline has passed).
std::string ReadUntilClosed(int reader) {
    std::string got;
    PollUntil([&] {
        char chunk[65536];
        ssize_t n = 0;
        while ((n = read(reader, chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<size_t>(n));
        }
        return n == 0;
    });
    return got;
}

// The record numbers in a text log, and the loss lines' counts, each where it stands (-1 before
// the count).
std::vector<int64_t> RecordsAndLosses(const std::string& log) {
    static const std::regex loss("@@@@@ \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (\\d+) bytes of log text "
                                 "lost: not taken as fast as it came @@@@@\r");
    std::vector<int64_t> out;
    std::istringstream in(log);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("record ")) {
            out.push_back(std::stoll(line.substr(7, 8)));
        } else if (std::regex_match(line, m, loss)) {
            out.push_back(-1);
            out.push_back(std::stoll(m[1]));
        } else {
            EXPECT_EQ(line, "\r") << "a line that is neither a record nor a loss line";
        }
    }
    return out;
}

// What a stalled reader of a FIFO log gets: kCount records written by a writer that may not
// wait while it does not read, then all that the log writes once it reads again.
struct StalledRun {
    bool bNeverWaited = false;
    LogHealth stalled; // the health while the reader did not read
    LogHealth end;     // after Close
    std::string got;
};

StalledRun WriteWhileTheReaderStalls(int count, bool bBinary) {
    StalledRun run;
    ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // not read yet
    EXPECT_GE(reader, 0);
    CLogWriter log;
    log.SetLogPath(fifo);
    if (bBinary) {
        log.SetBinary("PROLOGUE");
    }
    log.SetNeverWait(true);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < count; ++i) {
            const std::string record = Record(i, bBinary);
            bBinary ? log.WriteBytes(record) : log.WriteLog(Utf8ToUtf16(record));
        }
        done = true;
    });
    run.bNeverWaited = PollUntil([&] { return done.load(); });
    run.stalled = log.Health();
    std::thread closer([&] {
        writer.join();
        log.Close();
    });
    run.got = ReadUntilClosed(reader);
    closer.join();
    close(reader);
    run.end = log.Health();
    return run;
}

// Every record, once and in order, each after the one before it or after the loss line that
// counts exactly the records missing; the loss lines count all the text lost.
void ExpectRecordsAndLossLines(const StalledRun& run, int count) {
    const std::vector<int64_t> seen = RecordsAndLosses(run.got);
    int64_t next = 0;
    uint64_t told = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] == -1) {
            const int64_t lost = seen[++i];
            ASSERT_EQ(lost % static_cast<int64_t>(kRecordSize), 0) << lost;
            next += lost / static_cast<int64_t>(kRecordSize);
            told += static_cast<uint64_t>(lost);
        } else {
            ASSERT_EQ(seen[i], next) << "a record missing, twice or out of order";
            ++next;
        }
    }
    EXPECT_EQ(next, count) << "records lost without a loss line";
    EXPECT_GT(told, 0u);
    EXPECT_EQ(told, run.end.bytesLost);
    EXPECT_EQ(run.end.state, LogState::Recovered);
}

// The prologue, then whole records, once and in order; with those lost, all of them.
void ExpectWholeBinaryRecords(const StalledRun& run, int count) {
    const std::string& got = run.got;
    ASSERT_TRUE(got.starts_with("PROLOGUE"));
    ASSERT_EQ((got.size() - 8) % kRecordSize, 0u);
    const size_t kept = (got.size() - 8) / kRecordSize;
    int last = -1;
    for (size_t i = 0; i < kept; ++i) {
        const int n = std::stoi(got.substr(8 + i * kRecordSize + 1, 8));
        ASSERT_GT(n, last) << "a record twice or out of order";
        ASSERT_EQ(got.substr(8 + i * kRecordSize, kRecordSize), Record(n, true));
        last = n;
    }
    EXPECT_GT(run.end.bytesLost, 0u);
    EXPECT_EQ(kept * kRecordSize + run.end.bytesLost, static_cast<size_t>(count) * kRecordSize);
}

} // namespace

// A writer that may not wait (the reader thread of a live port) goes on while the log's reader
// has stopped reading: once the FIFO and both buffers are full, whole records are dropped and
// counted. When the reader reads again, it gets every record kept, once and in order, and in a
// text log a loss line exactly where records are missing, telling exactly their size.
TEST(LogWriter, AWriterThatMayNotWaitDropsWholeTextsWhileTheLogLagsAndTellsWhere) {
    constexpr int kCount = 60000; // 3.8 MB: far more than a FIFO and both buffers take
    for (const bool bBinary : {false, true}) {
        SCOPED_TRACE(bBinary ? "binary" : "text");
        const StalledRun run = WriteWhileTheReaderStalls(kCount, bBinary);
        EXPECT_TRUE(run.bNeverWaited) << "a write waited for the reader";
        EXPECT_EQ(run.stalled.state, LogState::WriteFailed);
        EXPECT_EQ(run.stalled.error, kLogFellBehind);
        if (bBinary) {
            ExpectWholeBinaryRecords(run, kCount);
        } else {
            ExpectRecordsAndLossLines(run, kCount);
        }
    }
}
