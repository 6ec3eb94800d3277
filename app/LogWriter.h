// The one sink of every log text. Each text goes whole and unchanged to the debugger output and,
// whenever the log file can be opened, to the end of the log file: appended, in the character set
// of the current locale, every "\n" written as CR LF, through a 1 MiB buffer. Nothing is added
// between texts. A file that cannot be opened (or that another monitor holds) is tried again at
// the next text. Buffered text reaches the file within about half a second, so a killed process
// loses at most that much.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class CLogWriter {
public:
    static constexpr size_t kBufferSize = 0x100000;

    CLogWriter();
    ~CLogWriter();
    CLogWriter(const CLogWriter&) = delete;
    CLogWriter& operator=(const CLogWriter&) = delete;

    // The path is read only when the file is opened.
    void SetLogFile(std::u16string strLogFile);
    std::u16string GetLogFile() const;

    // Writes to an already open descriptor (standard output) instead of a named file.
    void UseDescriptor(int fd);

    // Callable from any thread; each text stays whole in the file.
    void WriteLog(std::u16string_view text);

    // Writes out what is buffered.
    void Flush();

    // Writes out what is buffered, closes the file and frees the buffer.
    void Close();

    // The writer that the free WriteLog sends to; nullptr for none.
    static void Install(CLogWriter* pWriter);
    static CLogWriter* Installed();

private:
    enum class Charset { Utf8, Latin1, Iconv };

    bool OpenLocked();
    void AppendLocked(std::u16string_view text);
    void AppendBytesLocked(const char* bytes, size_t count);
    void AppendIconvLocked(std::u16string_view text);
    void FlushLocked();
    void FlusherLoop();

    mutable std::mutex m_mutex;
    std::u16string m_strLogFile;
    std::unique_ptr<char[]> m_pLogBuffer;
    size_t m_nCapacity = 0;
    size_t m_nUsed = 0;
    int m_nFd = -1; // the open log; -1 while not open
    bool m_bOwnsFd = false;
    Charset m_charset = Charset::Utf8;
    void* m_iconv = nullptr;

    // Bounds the loss on a quiet line: text that sits in the buffer is written out half a second
    // after it arrived even when nothing follows it. This needs a thread of its own, since neither
    // the user-interface thread nor the reader thread may be woken for it; it sleeps whenever the
    // buffer is empty.
    std::thread m_flusher;
    std::condition_variable m_cv;
    bool m_bDirty = false;
    bool m_bStopFlusher = false;
    std::chrono::steady_clock::time_point m_dirtySince;
};

// Sends one text to the installed log writer, or only to the debugger output when none is.
void WriteLog(std::u16string_view text);
