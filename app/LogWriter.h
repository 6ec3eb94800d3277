// The one sink of every log text. Each text goes whole and unchanged to the debugger output and to
// the end of the log file: appended, in the character set of the current locale, every "\n"
// written as CR LF, through a 1 MiB buffer. Nothing is added between texts. Buffered text goes
// out as soon as it is there, so that a packet's report can be read within milliseconds of its
// last byte and a killed process loses hardly any; while texts keep coming (a busy line), writes
// are kept kFlushGap apart, each with all that came meanwhile. A full buffer is written out by a
// flusher thread while a second buffer of the same size takes the following texts.
//
// The writer never fails in silence: its health (LogHealth) says whether the file is open, could
// not be opened, or could not be written, with the reason and the bytes of text lost, and a
// listener hears of every change. The first text tries to open the file at once; a file that
// cannot be opened (or that another monitor holds) is tried again once a second, also when no
// text comes, so that a log whose folder appears later starts with the text written before. A file
// that is removed while open is opened anew at its path. A chunk of text goes into the file whole
// or not at all: a write that fails half-way is cut back from a regular file. When text was lost
// and writing works again, the writer first writes a line of its own, "@@@@@ time N bytes of log
// text lost: reason @@@@@", then goes on.
//
// A writer that may not wait (SetNeverWait: the reader thread of a live port, which must keep
// taking the line's bytes) never waits long for a log that takes text more slowly than it comes:
// when both buffers stay full, the texts that do not fit are dropped whole, with the rest of their
// line, and counted as lost, and the loss line follows the text kept before them as soon as the
// log takes it, before any text kept after them.
//
// Two more lines of its own keep a long log readable by date. When the local date has changed
// since the last text, the next text is preceded by "%%%%% dd-mm-yyyy %%%%%". Reopen (after the
// file was renamed away, as logrotate does) closes the file and opens its path again; the new file
// starts with "&&&&& dd-mm-yyyy hh:mm:ss.mmm PROGRAM log reopened &&&&&".
#pragma once

#include "app/LogFile.h"
#include "line/LogSink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

enum class LogState {
    NotTried,    // no text yet
    Open,        // the file takes the text
    CannotOpen,  // the file could not be opened; it has never been open in this run
    WriteFailed, // the file was open, and writing (or opening it anew) has failed since
    Recovered,   // writing works again after text was lost
};

struct LogHealth {
    LogState state = LogState::NotTried;
    int error = 0;          // the errno of the latest failure; 0 when nothing has failed
    bool inUse = false;     // the latest failure: another monitor holds the file
    uint64_t bytesLost = 0; // bytes of text (in the file's form) that never reached the file
    uint64_t episode = 0;   // how many times writing has stopped working in this run

    bool Failing() const { return state == LogState::CannotOpen || state == LogState::WriteFailed; }
};

class CLogWriter final : public CLogSink {
public:
    static constexpr size_t kBufferSize = 0x100000;
    static constexpr auto kRetryInterval = CLogFile::kRetryInterval;
    // The least time between two writes of buffered text: texts that come faster go out together
    // when the gap is over, in one write, instead of a write for every read of the port. Shorter
    // than the gap between a busy port's read passes, so that each pass's texts go out at once.
    static constexpr auto kFlushGap = kBusyReadGap - std::chrono::milliseconds(1);
    // How long a log's reader that has stopped reading may still hold the program's end.
    static constexpr auto kEndGrace = CLogFile::kEndGrace;
    // How long a writer that may not wait still waits for a full buffer to be written out before
    // it drops text, once in each stretch of dropping: a log slow only for a moment loses nothing.
    // The port's driver keeps what comes meanwhile (a tty buffers 64 KiB: 2.5 s at 256000 bit/s).
    static constexpr auto kFullBufferGrace = std::chrono::milliseconds(500);

    CLogWriter();
    // Uninstalls itself if it is the installed sink.
    ~CLogWriter();
    CLogWriter(const CLogWriter&) = delete;
    CLogWriter& operator=(const CLogWriter&) = delete;

    // The file's path, byte for byte as the file system takes it; read whenever the file is
    // opened.
    void SetLogPath(std::string path);
    // The same for a path in UTF-16 (as the desktop holds it), taken as UTF-8.
    void SetLogFile(std::u16string_view strLogFile);
    // The file is output id of outputs (RunOutputs.h), which opens it at its path whenever it is
    // opened; outputs must outlive the writer.
    void SetOutput(CRunOutputs& outputs, CRunOutputs::Id id);

    // Writes to an already open descriptor (standard output) instead of a named file. Such a
    // descriptor is never opened anew nor cut back. pTerminal, when given, steps aside around
    // every write.
    void UseDescriptor(int fd, CLogTerminal* pTerminal = nullptr);

    // The file holds binary records instead of text, each begun by prologue: it is emptied
    // when this writer first holds it, and every file that it begins (one made anew at its path,
    // a descriptor given by UseDescriptor) starts with prologue. No loss line goes into such a
    // file; lost bytes are counted all the same. Call before anything is written.
    void SetBinary(std::string prologue);
    // Bytes as they stand (no character set, no line ends), whole like a text. Any thread.
    void WriteBytes(std::string_view bytes);

    // bNeverWait: writing a text never waits long for the log to take text. When the log falls so
    // far behind that both buffers are full for kFullBufferGrace, a text that does not fit is
    // dropped whole and counted as lost (the health fails with kLogFellBehind), and so is every
    // text after it, without waiting, until the full buffer has been written out; the loss line
    // then follows that buffer's text at once. What is dropped is whole lines: the texts of a
    // batch that make one line (a packet's length, bytes and line break) go or stay together. A
    // text larger than a whole buffer may still wait.
    // Without it (the default) writers wait for room, and nothing is lost to a slow log. Reopen
    // waits in either case.
    void SetNeverWait(bool bNeverWait);

    // Callable from any thread; each text stays whole in the file.
    void WriteLog(std::u16string_view text) override;
    // The batch's texts one after the other, with no other text among them.
    void WriteLogBatch(const CLogBatch& batch) override;

    // Closes the file and opens its path again: texts written before the call go to the old file,
    // texts written after it to the new one, which starts with the reopen line naming
    // programName. The call only marks the place in the buffer (it waits for the disk only as a
    // text does, when both buffers are full); the switch is made there when the flusher writes
    // that buffer out, within kFlushGap, so no writer ever waits for it. A log that
    // cannot be written now is tried again at once. A log on a descriptor given by UseDescriptor
    // (standard output), a FIFO or a device is left as it is: opening it again would end its
    // reader's input or mean nothing. A reopen asked while one is still waiting to be made is the
    // same reopen. Any thread.
    void Reopen(std::u16string_view programName);

    // Writes out what is buffered. Text that cannot be written now is lost and counted.
    void Flush();
    // Opens the file now if it is not open, however recently that was tried, then writes out
    // what is buffered (and a binary file's prologue). Returns the health after it.
    LogHealth TryOpen();

    // Writes out what is buffered, closes the file and frees the buffer. The health stays.
    void Close();

    // The program is to end: from now on no write waits longer than grace for the log's reader
    // (a pipe, a FIFO, a terminal) to take text; what it has not taken by then is lost and
    // counted, and Close returns. A reader that keeps reading loses nothing. Any thread.
    void EndWithin(std::chrono::milliseconds grace);
    // A descriptor that turns readable when the program is asked to end (a signal descriptor, the
    // read end of a self-pipe), for the case that the thread that would call EndWithin is itself
    // waiting for the log: while a write waits for the log's reader, it is watched, never read,
    // and starts the same countdown with kEndGrace. -1 for none.
    void SetEndingDescriptor(int fd);

    LogHealth Health() const;
    // Called after every change of the health, on whichever thread saw it, never under the
    // writer's lock; it must not wait for another thread nor write to this log. nullptr for none.
    // Once this returns, the previous listener is no longer running.
    void SetHealthListener(std::function<void()> listener);

private:
    enum class Charset { Utf8, Latin1, Iconv };

    // Allocates the buffers, finds the character set and starts the flusher, once per run.
    void StartLocked();
    // Each Append returns false when it dropped the text (DropsLineLocked).
    bool AppendLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text);
    // The batch's texts, each ending where a text ends (EndTextLocked); the texts that make one
    // line are kept or dropped together.
    void AppendBatchLocked(std::unique_lock<std::mutex>& lock, const CLogBatch& batch);
    // A binary record (WriteBytes), whole.
    bool AppendBytesLocked(std::unique_lock<std::mutex>& lock, const char* bytes, size_t count);
    // Put the text or bytes into the buffer, whatever the drop rules say.
    void PutTextLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text);
    void PutBytesLocked(std::unique_lock<std::mutex>& lock, const char* bytes, size_t count);
    // The text in the locale's character set, each "\n" as CR LF.
    std::string ToIconvCharset(std::u16string_view text) const;
    // Whether a text of at most need bytes, about to be appended, is to be dropped rather than
    // wait: the writer may not wait, the spare buffer is still being written (after
    // kFullBufferGrace, unless the buffer being filled has room for the text meanwhile), and the
    // text does not fit, or texts were dropped after this buffer already. When the spare is
    // free and texts were dropped, hands this buffer off (no wait) so that its loss line goes
    // out.
    bool DropsLocked(std::unique_lock<std::mutex>& lock, size_t need);
    // The same for a text that is a line's beginning, its rest or its end, so that a line is
    // dropped whole: the rest of a line whose beginning was dropped is dropped too, and the rest
    // of one whose beginning was kept is kept (it may wait). A batch's lines, as the reader
    // thread writes them, are judged whole at once; a line written in several calls may still
    // be torn where the flusher takes a buffer out between them.
    bool DropsLineLocked(std::unique_lock<std::mutex>& lock, size_t need, bool bEndsLine);
    // Counts a dropped text of bytes (in the file's form).
    void DropLocked(uint64_t bytes);
    // The bytes that text takes in the file.
    size_t EncodedSize(std::u16string_view text) const;
    void EndTextLocked();
    // Puts the date line before the coming text when the local date has changed since the last
    // one. The clock is read under the lock, after the coming text took its time, so the date
    // line always goes before the first text stamped with the new date, whichever thread writes.
    void NoteDateLocked(std::unique_lock<std::mutex>& lock);
    // Notes text that has just been buffered, for the flusher to write within the flush delay.
    void MarkDirtyLocked();
    // Unlocks, then wakes the flusher if it has work that it was not told of: woken while the
    // lock is still held, it would only block on the lock and in turn wake up this thread.
    void UnlockAndWakeFlusher(std::unique_lock<std::mutex>& lock);
    // Starts the writer if bStart and it has not started yet, calls fill with the lock held, then
    // has the flusher write within the flush delay and tells the health's listener. Nothing
    // happens when the writer has not started and bStart is false.
    template <class Fill> void Buffer(bool bStart, Fill&& fill);
    // Hands the full buffer to the flusher and goes on in the other one.
    void HandOffLocked(std::unique_lock<std::mutex>& lock, bool bMidText);
    // Waits until no handed-off text is still to be written: the caller then does the I/O.
    void WaitForSpareLocked(std::unique_lock<std::mutex>& lock);
    // Writes the current buffer out on this thread, the lock held.
    void WriteBufferLocked(std::unique_lock<std::mutex>& lock, bool bForceOpen);
    void FlusherLoop();
    // Waits until kFlushGap has passed since the last write, unless the writer stops or a full
    // buffer is handed off; writers need not wake it meanwhile.
    void PaceLocked(std::unique_lock<std::mutex>& lock);
    // The flusher's steps: takes the buffer's text out to be written (on this thread when there
    // is no spare buffer), then writes what was taken out or handed off, without the lock.
    void TakeBufferLocked(std::unique_lock<std::mutex>& lock);
    // A file named by its path that is not open: the flusher tries it again once a second, on
    // the clock, whether text waits or not, so that a log whose folder appears later starts at
    // once with the text written before (kept up to the buffer; a full buffer handed off while
    // the file was never open is lost and counted).
    bool WaitsToOpenLocked() const;
    void OpenOnTheClockLocked(std::unique_lock<std::mutex>& lock);
    void WriteQueuedLocked(std::unique_lock<std::mutex>& lock);

    void ApplyLocked(const LogWritten& written);
    void ApplyLocked(const LogOutcome& outcome);
    void EnterFailingLocked(int error, bool bInUse);
    void NotifyHealth();

    mutable std::mutex m_mutex;
    std::unique_ptr<char[]> m_pLogBuffer; // being filled
    std::unique_ptr<char[]> m_pSpare;     // free, or handed to the flusher (m_nQueued bytes)
    LogMarks m_marks;                     // of m_pLogBuffer
    LogMarks m_spareMarks;                // of m_pSpare
    size_t m_nCapacity = 0;
    size_t m_nUsed = 0;
    size_t m_nQueued = 0;
    bool m_bStarted = false;
    bool m_bNeverWait = false;
    bool m_bLineOpen = false;     // the last text kept did not end its line
    bool m_bDroppingLine = false; // the last text dropped did not end its line
    bool m_bWriting = false;      // the flusher is writing m_pSpare out, without the lock
    uint64_t m_nHandOffs = 0;
    uint32_t m_nDate = 0; // yyyymmdd of the last text's local date; 0 before the first text
    Charset m_charset = Charset::Utf8;
    void* m_iconv = nullptr;

    // The file: used by one thread at a time, the flusher while m_bWriting or a lock holder after
    // WaitForSpareLocked.
    CLogFile m_file;

    // The health, under m_mutex.
    LogHealth m_health;
    LogPending m_pending;
    std::atomic<bool> m_bHealthChanged{false};

    std::mutex m_listenerMutex;
    std::function<void()> m_listener;

    // Writes the buffers out. A thread of its own, for two reasons: text must reach the file at
    // once even when nothing follows it, without the user-interface thread or the reader thread
    // waiting for the disk or for a pipe's reader, and a full buffer is written while the writers
    // go on filling the other one, so that the reader thread never waits for the disk unless both
    // buffers are full. It also makes the paced attempts to open
    // a file that could not be opened. It sleeps whenever there is nothing to do.
    std::thread m_flusher;
    std::condition_variable m_cvFlusher;
    std::condition_variable m_cvSpare;
    bool m_bDirty = false;
    bool m_bStopFlusher = false;
    bool m_bWakeFlusher = false; // it has a handed-off buffer that it was not woken for yet
    bool m_bWakeForText = false; // it has new text that it was not woken for yet
    bool m_bPacing = false;      // it waits for kFlushGap to pass, and looks at the buffer then
    bool m_bBusy = false;        // texts came within the last gap: it waits for the next gap too
    std::chrono::steady_clock::time_point m_lastFlush;   // when the flusher last took text out
    std::chrono::steady_clock::time_point m_lastOpenTry; // the last attempt to open the file
};

// The reason of a health's failure for a person: the system's text for its errno, in the
// character set of the locale, or "in use by another monitor".
std::string LogFailureReason(const LogHealth& health);
