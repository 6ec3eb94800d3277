// The log writer's file: what goes into it and how. Text comes in chunks of a buffer; a chunk goes
// into the file whole or not at all (a write that fails half-way is cut back from a regular
// file), the rest of a text whose beginning was lost is dropped, a line tells of lost text once
// writing works again, a binary file starts with its prologue, a file that was removed is opened
// anew at its path, and a reopen asked in the middle of a chunk closes the file there and opens
// its path again. The platform's own calls are in LogFilePosix.cpp and LogFileWin32.cpp.
//
// One thread at a time calls it (CLogWriter's flusher while it writes a buffer out, or a holder of
// the writer's lock once nothing is being written); EndWithin alone may be called from any thread.
#pragma once

#include "app/RunOutputs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Something else that writes to the terminal the log goes to (a status line): it steps aside while
// log text is written, on whichever thread writes it. Neither call may wait for the thread that
// writes the texts.
class CLogTerminal {
public:
    virtual void BeforeLogText() = 0;
    virtual void AfterLogText() = 0;

protected:
    CLogTerminal() = default;
    ~CLogTerminal() = default;
    CLogTerminal(const CLogTerminal&) = default;
    CLogTerminal& operator=(const CLogTerminal&) = default;
};

inline constexpr size_t kNoMark = static_cast<size_t>(-1);

// The reason of text dropped by a writer that may not wait for the log (CLogWriter::SetNeverWait):
// the log took text more slowly than it came, and both buffers were full.
inline constexpr int kLogFellBehind = ENOBUFS;

// Where texts end in a buffer: what a chunk that is cut back or skipped may cut at.
struct LogMarks {
    size_t firstEnd = kNoMark; // the end of the first text that ends in the buffer
    size_t lastEnd = kNoMark;  // the end of the last one
    bool endsMidText = false;
    // A reopen asked while this buffer was filled: the reopen line stands at [reopenAt,
    // reopenEnd), the text before it goes to the old file.
    size_t reopenAt = kNoMark;
    size_t reopenEnd = kNoMark;
    // Text (in the file's form) dropped after the buffer's last text, already counted as lost: a
    // loss line goes into the file right after the buffer's text.
    uint64_t droppedAfter = 0;
};

// Text lost and not yet told in the file by a loss line.
struct LogPending {
    uint64_t bytes = 0;
    int error = 0;
    bool inUse = false;
};

// What writing a chunk (or a part of one) did, for the writer to apply to its health.
struct LogOutcome {
    uint64_t lostBefore = 0; // lost before anything was written (no file, a torn text's rest)
    uint64_t lostAfter = 0;  // lost by the failed write
    int error = 0;
    bool inUse = false;
    bool written = false;  // something (the chunk, its line) reached the file
    bool lossLine = false; // the loss line went before it
    bool opened = false;   // the file was opened for it
    uint64_t untold = 0;   // dropped text (counted already) whose loss line did not go out
};

// What writing a buffer did: one outcome, or with a reopen up to three (the old file's part, the
// reopen line, the new file's part), applied in this order.
struct LogWritten {
    LogOutcome parts[3];
    int count = 0;
};

// The text lost and not yet told after a write's outcome.
LogPending NextPending(LogPending pending, const LogOutcome& out);

// The reason of a failure for a person: the system's text for error (in the locale's language
// and character set), "in use by another monitor", or what a timed-out wait for the reader means.
std::string LogReasonText(int error, bool bInUse);

class CLogFile {
public:
    static constexpr auto kRetryInterval = std::chrono::seconds(1);
    // How long a log's reader that has stopped reading may still hold the program's end.
    static constexpr auto kEndGrace = std::chrono::milliseconds(2000);

    CLogFile();
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // The file's path, byte for byte as the file system takes it; read whenever it is opened,
    // through a set of outputs of its own (RunOutputs.h) that holds only this file.
    void SetPath(std::string path);
    // The file is output id of outputs, which opens it whenever it is opened and must outlive
    // this.
    void SetOutput(CRunOutputs& outputs, CRunOutputs::Id id);
    const std::string& Path() const { return m_strPath; }
    // Writes to an already open descriptor instead of a named file, unless a file is open.
    void UseDescriptor(int fd, CLogTerminal* pTerminal);
    // Binary records begun by prologue instead of text (see CLogWriter::SetBinary).
    void SetBinary(std::string prologue);
    void SetEndingDescriptor(int fd) { m_nEndingFd = fd; }

    bool IsOpen() const { return m_nFd >= 0; }
    // A binary file is new and its prologue not yet written.
    bool NeedsPrologue() const { return m_bNeedPrologue; }
    // Whether a file or descriptor was ever taken: a failure is then one of writing.
    bool EverOpened() const { return m_bEverOpened; }
    // No attempt to open the path is made by WriteChunk before this, unless forced.
    std::chrono::steady_clock::time_point NextOpen() const { return m_nextOpen; }

    // Opens the path; 0, or the error, with *pInUse set when another monitor holds the file.
    int Open(bool* pInUse);
    // Writes count bytes of a buffer with its marks; pending is the text lost and not yet told.
    // bForceOpen: a file that is not open is tried now, however recently that was tried.
    LogWritten WriteChunk(const char* data, size_t count, const LogMarks& marks,
                          const LogPending& pending, bool bForceOpen);
    void Close();

    // The program is to end: from now on no write waits longer than grace for the log's reader.
    // Any thread.
    void EndWithin(std::chrono::milliseconds grace);

private:
    struct Part {
        const char* data;
        size_t size;
    };
    static constexpr int kMaxParts = 3; // a line before the text, the text, a line after it
    // The writer's own lines around a part's text: the loss line or prologue before it, the line
    // that tells of text dropped after it.
    struct Lines {
        const std::string& head;
        const std::string& tail;
    };

    LogOutcome WritePart(const char* data, size_t count, const LogMarks& marks,
                         const LogPending& pending, bool bForceOpen);
    // Has the file open for a part, when it can; else the outcome tells why not.
    bool EnsureOpen(LogOutcome& out, bool bForceOpen);
    // Where the part's text starts: after the rest of a text whose beginning was lost; kNoMark
    // when all of it is such a rest.
    size_t SkipTornHead(size_t count, const LogMarks& marks, LogOutcome& out);
    // Writes the lines and the text, with the terminal stepping aside; sets the outcome.
    void WriteWhole(const Lines& lines, const char* text, size_t n, size_t begin,
                    const LogMarks& marks, LogOutcome& out);
    // One write of a line and a text (the part's from begin on) at start, the file's end before
    // it (-1 when unknown).
    struct Attempt {
        size_t lineSize = 0;
        size_t textSize = 0;
        size_t tailSize = 0;
        size_t begin = 0;
        int64_t start = 0;
        bool bStartsMidText = false; // the text goes on from the last chunk
    };
    // After the attempt wrote all of it: where the last whole text ends now.
    void Wrote(const Attempt& a, const LogMarks& marks, LogOutcome& out);
    // After it failed with done bytes written: cuts a regular file back, counts what is lost.
    void WriteFailed(const Attempt& a, size_t done, const LogMarks& marks, LogOutcome& out);

    // What Open does on every platform once it has fd, or has failed with error.
    int OpenFailed(int error, bool bInUse);
    void TakeOpenedFile(int fd, bool bRegular);
    // What UseDescriptor does on every platform with the descriptor it writes to.
    void TakeDescriptor(int fd, bool bOwned, CLogTerminal* pTerminal);

    // The platform's calls on m_nFd.
    bool FileWasRemoved() const;
    int64_t FileEnd() const; // -1 when unknown
    // Writes the parts in order, waiting for room when the descriptor would block; 0 or the
    // error that stopped it, with *pDone the bytes written.
    int WriteParts(Part* parts, int count, size_t* pDone);
    bool CutBack(int64_t size);
    // Wakes a write that waits for the log's reader, to look at the end's deadline.
    void WakeWaitingWrite();
    // Waits until the log's descriptor takes text again; false once the end's grace has passed.
    bool WaitWritable();

    std::string m_strPath;
    CRunOutputs* m_pOutputs = nullptr;
    CRunOutputs::Id m_nOutput = -1;
    std::unique_ptr<CRunOutputs> m_ownOutputs; // for a file given by its path alone
    int m_nFd = -1; // the open log; -1 while not open (on Windows a C runtime descriptor)
    bool m_bOwnsFd = false;
    bool m_bFromPath = false;     // opened by its path: it can be opened again
    bool m_bRegular = false;      // a regular file of our own: cut back after a failed write
    int64_t m_nWholeEnd = 0;      // the file's size after the last whole text
    bool m_bPrevEndedMid = false; // the last chunk written ended inside a text
    bool m_bSkipHead = false;     // the last chunk was lost inside a text: drop the rest of it
    bool m_bEverOpened = false;
    int m_nOpenError = 0; // of the last attempt to open the file
    bool m_bOpenInUse = false;
    std::chrono::steady_clock::time_point m_nextOpen{}; // no open attempt before this
    CLogTerminal* m_pTerminal = nullptr;
    int m_nEndingFd = -1;
    bool m_bBinary = false;
    std::string m_strPrologue;
    bool m_bEmptyOnOpen = false; // the next open empties the file (a binary file's first)
    // A binary file whose first open failed: it is never opened later, so that no open at the
    // end empties a file that was not ours at the start (another monitor's, or our own log).
    bool m_bLeftAlone = false;
    bool m_bNeedPrologue = false; // the file is new: the prologue goes before what follows
    const int m_hWake;            // an eventfd: EndWithin wakes a waiting write; -1 for none
    // When waits for the log's reader end (steady clock ticks); 0 while the program is not ending.
    std::atomic<std::chrono::steady_clock::rep> m_endDeadline{0};
};
