// The one sink of every log text. Each text goes whole and unchanged to the debugger output and,
// whenever the log file can be opened, to the end of the log file: appended, in the character set
// of the current locale, every "\n" written as CR LF, through a 1 MiB buffer. Nothing is added
// between texts. A file that cannot be opened (or that another monitor holds) is tried again at
// the next text. Buffered text reaches the file within about half a second, so a killed process
// loses at most that much. A full buffer is written out by a flusher thread while a second buffer
// of the same size takes the following texts.
#pragma once

#include "line/LogSink.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class CLogWriter final : public CLogSink {
public:
    static constexpr size_t kBufferSize = 0x100000;

    CLogWriter();
    // Uninstalls itself if it is the installed sink.
    ~CLogWriter();
    CLogWriter(const CLogWriter&) = delete;
    CLogWriter& operator=(const CLogWriter&) = delete;

    // The path is read only when the file is opened.
    void SetLogFile(std::u16string strLogFile);

    // Writes to an already open descriptor (standard output) instead of a named file.
    void UseDescriptor(int fd);

    // Callable from any thread; each text stays whole in the file.
    void WriteLog(std::u16string_view text) override;
    // The batch's texts one after the other, with no other text among them.
    void WriteLogBatch(const CLogBatch& batch) override;

    // Writes out what is buffered.
    void Flush();

    // Writes out what is buffered, closes the file and frees the buffer.
    void Close();

private:
    enum class Charset { Utf8, Latin1, Iconv };

    bool OpenLocked();
    void AppendLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text);
    // Notes text that has just been buffered, for the flusher to write within the flush delay.
    void MarkDirtyLocked();
    // Unlocks, then wakes the flusher if it has work that it was not told of: woken while the
    // lock is still held, it would only block on the lock and in turn wake up this thread.
    void UnlockAndWakeFlusher(std::unique_lock<std::mutex>& lock);
    void AppendBytesLocked(std::unique_lock<std::mutex>& lock, const char* bytes, size_t count);
    void AppendIconvLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text);
    // Hands the full buffer to the flusher and goes on in the other one.
    void HandOffLocked(std::unique_lock<std::mutex>& lock);
    // Waits until no handed-off text is still to be written.
    void WaitForSpareLocked(std::unique_lock<std::mutex>& lock);
    static void WriteAll(int fd, const char* p, size_t count);
    void FlusherLoop();

    mutable std::mutex m_mutex;
    std::u16string m_strLogFile;
    std::unique_ptr<char[]> m_pLogBuffer; // being filled
    std::unique_ptr<char[]> m_pSpare;     // free, or handed to the flusher (m_nQueued bytes)
    size_t m_nCapacity = 0;
    size_t m_nUsed = 0;
    size_t m_nQueued = 0;
    bool m_bWriting = false; // the flusher is writing m_pSpare out, without the lock
    int m_nFd = -1;          // the open log; -1 while not open
    bool m_bOwnsFd = false;
    Charset m_charset = Charset::Utf8;
    void* m_iconv = nullptr;

    // Writes the buffers out. A thread of its own, for two reasons: text that sits in the buffer on
    // a quiet line must reach the file half a second later even when nothing follows it (neither
    // the user-interface thread nor the reader thread may be woken for that), and a full buffer is
    // written while the writers go on filling the other one, so that the reader thread never
    // waits for the disk unless both buffers are full. It sleeps whenever there is nothing to do.
    std::thread m_flusher;
    std::condition_variable m_cvFlusher;
    std::condition_variable m_cvSpare;
    bool m_bDirty = false;
    bool m_bStopFlusher = false;
    bool m_bWakeFlusher = false; // it has work that it was not woken for yet
    std::chrono::steady_clock::time_point m_dirtySince;
};
