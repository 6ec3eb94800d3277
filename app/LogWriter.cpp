#include "app/LogWriter.h"

#include "app/AppInfo.h"
#include "app/DebugOutput.h"
#include "app/LocaleText.h"
#include "line/SystemTime.h"
#include "line/WideText.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr auto kFlushDelay = std::chrono::milliseconds(500);
constexpr size_t kFallbackSize = 4096;
// Bytes that one UTF-16 unit can take in the file: 3 in UTF-8, 2 for "\n" as CR LF.
constexpr size_t kMaxBytesPerUnit = kMaxEncodedBytesPerUnit;

const char* ReasonText(int error, bool bInUse, char* buf, size_t size) {
    if (bInUse) {
        return "in use by another monitor";
    }
    if (error == ETIMEDOUT) { // how WaitWritable gives up on a reader that stopped reading
        return "its reader stopped taking text";
    }
    if (error == 0) {
        return "unknown reason";
    }
    return CLogWriter::SystemErrorText(error, buf, size);
}

// The writer's own line after text was lost, in the file's form. Its five "@" stand out from
// every other line of the log.
std::string LossLine(uint64_t lost, int error, bool bInUse) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char reason[256];
    char line[512];
    const int n = std::snprintf(line, sizeof line,
                                "\r\n@@@@@ %02d:%02d:%02d.%03d %" PRIu64
                                " bytes of log text lost: %s @@@@@\r\n",
                                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, lost,
                                ReasonText(error, bInUse, reason, sizeof reason));
    return std::string(line, std::min(static_cast<size_t>(std::max(n, 0)), sizeof line - 1));
}

uint32_t DateOf(const SYSTEMTIME& t) {
    return static_cast<uint32_t>(t.wYear) * 10000 + t.wMonth * 100u + t.wDay;
}

} // namespace

std::string LogFailureReason(const LogHealth& health) {
    char buf[256];
    return ReasonText(health.error, health.inUse, buf, sizeof buf);
}

void CLogWriter::SetEndingDescriptor(int fd) {
    std::unique_lock lock(m_mutex);
    WaitForSpareLocked(lock);
    m_nEndingFd = fd;
}

void CLogWriter::SetLogPath(std::string path) {
    std::unique_lock lock(m_mutex);
    WaitForSpareLocked(lock); // the flusher may be opening the file
    m_strPath = std::move(path);
}

void CLogWriter::SetLogFile(std::u16string_view strLogFile) {
    SetLogPath(Utf16ToUtf8(strLogFile));
}

void CLogWriter::TakeDescriptor(int fd, bool bOwned, CLogTerminal* pTerminal) {
    m_nFd = fd;
    m_bOwnsFd = bOwned;
    m_bRegular = false; // not ours to cut back
    m_bEverOpened = true;
    m_bNeedPrologue = m_bBinary;
    m_pTerminal = pTerminal;
}

int CLogWriter::OpenFailed(int error, bool bInUse) {
    m_nOpenError = error;
    m_bOpenInUse = bInUse;
    return error;
}

void CLogWriter::TakeOpenedFile(int fd, bool bRegular) {
    m_bEmptyOnOpen = false;
    m_nFd = fd;
    m_bOwnsFd = true;
    m_bRegular = bRegular;
    m_nWholeEnd = bRegular ? std::max<int64_t>(FileEnd(), 0) : 0;
    m_bNeedPrologue = m_bBinary && (!bRegular || m_nWholeEnd == 0);
    m_bPrevEndedMid = false;
    m_bEverOpened = true;
    m_nOpenError = 0;
    m_bOpenInUse = false;
}

void CLogWriter::SetBinary(std::string prologue) {
    std::unique_lock lock(m_mutex);
    WaitForSpareLocked(lock);
    m_bBinary = true;
    m_strPrologue = std::move(prologue);
    m_bEmptyOnOpen = m_nFd < 0;
    m_bNeedPrologue = m_nFd >= 0;
}

void CLogWriter::WriteBytes(std::string_view bytes) {
    std::unique_lock lock(m_mutex);
    if (!m_bStarted) {
        StartLocked();
    }
    bool bStarted = false;
    AppendBytesLocked(lock, bytes.data(), bytes.size(), bStarted);
    EndTextLocked();
    MarkDirtyLocked();
    UnlockAndWakeFlusher(lock);
    NotifyHealth();
}

void CLogWriter::WriteLog(std::u16string_view text) {
    OutputDebugText(text);
    std::unique_lock lock(m_mutex);
    if (!m_bStarted) {
        StartLocked();
    }
    NoteDateLocked(lock);
    AppendLocked(lock, text);
    EndTextLocked();
    MarkDirtyLocked();
    UnlockAndWakeFlusher(lock);
    NotifyHealth();
}

void CLogWriter::WriteLogBatch(const CLogBatch& batch) {
    if (DebugOutputHasListener()) {
        for (size_t i = 0; i < batch.Count(); ++i) {
            OutputDebugText(batch.At(i));
        }
    }
    std::unique_lock lock(m_mutex);
    if (!m_bStarted) {
        StartLocked();
    }
    NoteDateLocked(lock);
    AppendBatchLocked(lock, batch);
    MarkDirtyLocked();
    UnlockAndWakeFlusher(lock);
    NotifyHealth();
}

void CLogWriter::NoteDateLocked(std::unique_lock<std::mutex>& lock) {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    const uint32_t date = DateOf(t);
    if (date == m_nDate) {
        return;
    }
    // The first text of a run (a start banner) carries its date itself.
    if (std::exchange(m_nDate, date) != 0) {
        AppendLocked(lock, FormatDateLine(t));
        EndTextLocked();
    }
}

void CLogWriter::Reopen(std::u16string_view programName) {
    std::unique_lock lock(m_mutex);
    // Before the first text nothing is open: that text opens the path anyway. A reopen still
    // waiting in this buffer will open the path as it is then.
    if (!m_bStarted || m_strPath.empty() || m_marks.reopenAt != kNone) {
        return;
    }
    SYSTEMTIME t{};
    GetLocalTime(&t);
    m_nDate = DateOf(t); // the reopen line carries the date
    const std::u16string line = FormatReopenLine(t, programName);
    if (m_nUsed + line.size() * kMaxBytesPerUnit > m_nCapacity) {
        HandOffLocked(lock, false); // the line stays in one buffer with what follows it
    }
    const size_t at = m_nUsed;
    const uint64_t handOffs = m_nHandOffs;
    AppendLocked(lock, line);
    m_marks.reopenAt = m_nHandOffs == handOffs ? at : 0; // a hand-off on the way began anew
    m_marks.reopenEnd = m_nUsed;
    EndTextLocked();
    MarkDirtyLocked();
    UnlockAndWakeFlusher(lock);
    NotifyHealth();
}

void CLogWriter::MarkDirtyLocked() {
    if (!m_bDirty && m_nUsed > 0) {
        m_bDirty = true;
        m_dirtySince = std::chrono::steady_clock::now();
        m_bWakeFlusher = true;
    }
}

void CLogWriter::UnlockAndWakeFlusher(std::unique_lock<std::mutex>& lock) {
    const bool bWake = std::exchange(m_bWakeFlusher, false);
    lock.unlock();
    if (bWake) {
        m_cvFlusher.notify_one();
    }
}

void CLogWriter::EndTextLocked() {
    if (m_marks.firstEnd == kNone) {
        m_marks.firstEnd = m_nUsed;
    }
    m_marks.lastEnd = m_nUsed;
}

void CLogWriter::StartLocked() {
    m_bStarted = true;
    m_nDate = 0;
    switch (OpenLocaleCharset(&m_iconv)) {
    case LocaleCharset::Utf8:
        m_charset = Charset::Utf8;
        break;
    case LocaleCharset::Latin1:
        m_charset = Charset::Latin1;
        break;
    case LocaleCharset::Other:
        m_charset = Charset::Iconv;
        break;
    }

    m_pLogBuffer.reset(new (std::nothrow) char[kBufferSize]);
    m_nCapacity = kBufferSize;
    if (m_pLogBuffer == nullptr) {
        m_pLogBuffer.reset(new char[kFallbackSize]);
        m_nCapacity = kFallbackSize;
    }
    m_pSpare.reset(new (std::nothrow) char[m_nCapacity]);
    m_nUsed = 0;
    m_nQueued = 0;
    m_marks = Marks{};
    m_bStopFlusher = false;

    // The first text opens the file at once, so that its health is known from then on. No
    // flusher runs yet: this thread does the I/O.
    Outcome outcome;
    if (m_nFd < 0) {
        outcome.error = OpenFile(&outcome.inUse);
        outcome.opened = outcome.error == 0;
    } else {
        outcome.opened = true;
    }
    ApplyLocked(outcome);

    try {
        m_flusher = std::thread([this] { FlusherLoop(); });
    } catch (const std::system_error&) {
        // Without the flusher every full buffer is written out by the writer itself, and text
        // waits in the buffer until it is full or the log is closed.
    }
}

void CLogWriter::AppendLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text) {
    if (m_charset == Charset::Iconv) {
        AppendIconvLocked(lock, text);
        return;
    }
    // Convert straight into the buffer, in slices that always fit. A text that fits a buffer
    // is never split between two.
    const size_t maxUnits = m_nCapacity / kMaxBytesPerUnit;
    bool bStarted = false;
    while (!text.empty()) {
        size_t units = std::min(text.size(), maxUnits);
        if (units < text.size() && units > 1 && IsHighSurrogate(text[units - 1])) {
            --units; // keep a surrogate pair together
        }
        if (m_nUsed + units * kMaxBytesPerUnit > m_nCapacity) {
            HandOffLocked(lock, bStarted);
        }
        const std::u16string_view slice = text.substr(0, units);
        char* out = m_pLogBuffer.get() + m_nUsed;
        char* end = (m_charset == Charset::Utf8) ? EncodeUtf8(slice, out, LineEnds::CrLf)
                                                 : EncodeLatin1(slice, out, LineEnds::CrLf);
        m_nUsed += static_cast<size_t>(end - out);
        text.remove_prefix(units);
        bStarted = true;
    }
}

void CLogWriter::AppendBatchLocked(std::unique_lock<std::mutex>& lock, const CLogBatch& batch) {
    if (m_charset == Charset::Iconv) {
        AppendLocked(lock, batch.Text());
        EndTextLocked();
        return;
    }
    // As many whole texts at a time as surely fit in the room left, so that a buffer goes out
    // nearly full and is still cut only between texts.
    const std::u16string_view all = batch.Text();
    const size_t count = batch.Count();
    size_t first = 0;
    while (first < count) {
        const size_t begin = first == 0 ? 0 : batch.End(first - 1);
        const size_t room = (m_nCapacity - m_nUsed) / kMaxBytesPerUnit;
        size_t last = first; // one past the last text that fits
        while (last < count && batch.End(last) - begin <= room) {
            ++last;
        }
        if (last == first) {
            if (m_nUsed > 0) {
                HandOffLocked(lock, false);
            } else { // a text larger than a whole buffer: it has to be cut
                AppendLocked(lock, batch.At(first));
                EndTextLocked();
                ++first;
            }
            continue;
        }
        const std::u16string_view texts = all.substr(begin, batch.End(last - 1) - begin);
        char* out = m_pLogBuffer.get() + m_nUsed;
        char* end = (m_charset == Charset::Utf8) ? EncodeUtf8(texts, out, LineEnds::CrLf)
                                                 : EncodeLatin1(texts, out, LineEnds::CrLf);
        m_nUsed += static_cast<size_t>(end - out);
        EndTextLocked();
        first = last;
    }
}

void CLogWriter::AppendIconvLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text) {
    // Line by line, each "\n" as CR LF.
    std::string out;
    for (size_t i = 0; i <= text.size();) {
        size_t end = text.find(u'\n', i);
        if (end == std::u16string_view::npos) {
            end = text.size();
        }
        out += Utf16ToCharset(m_iconv, text.substr(i, end - i));
        if (end < text.size()) {
            out.append("\r\n");
        }
        i = end + 1;
    }
    bool bStarted = false;
    AppendBytesLocked(lock, out.data(), out.size(), bStarted);
}

void CLogWriter::AppendBytesLocked(std::unique_lock<std::mutex>& lock, const char* bytes,
                                   size_t count, bool& bStarted) {
    if (count <= m_nCapacity && m_nUsed + count > m_nCapacity) {
        HandOffLocked(lock, bStarted); // a text that fits a buffer is never split between two
    }
    while (count > 0) {
        if (m_nUsed == m_nCapacity) {
            HandOffLocked(lock, bStarted);
        }
        const size_t n = std::min(count, m_nCapacity - m_nUsed);
        std::memcpy(m_pLogBuffer.get() + m_nUsed, bytes, n);
        m_nUsed += n;
        bytes += n;
        count -= n;
        bStarted = true;
    }
}

void CLogWriter::WaitForSpareLocked(std::unique_lock<std::mutex>& lock) {
    if (std::exchange(m_bWakeFlusher, false)) {
        m_cvFlusher.notify_one(); // it cannot free the spare without being told
    }
    m_cvSpare.wait(lock, [this] { return m_nQueued == 0 && !m_bWriting; });
}

void CLogWriter::HandOffLocked(std::unique_lock<std::mutex>& lock, bool bMidText) {
    m_marks.endsMidText = bMidText;
    WaitForSpareLocked(lock);
    ++m_nHandOffs;
    if (m_pSpare == nullptr || !m_flusher.joinable() || m_bStopFlusher) {
        ApplyLocked(WriteChunk(m_pLogBuffer.get(), m_nUsed, m_marks, m_pending, false));
    } else {
        std::swap(m_pLogBuffer, m_pSpare);
        m_spareMarks = m_marks;
        m_nQueued = m_nUsed;
        m_bWakeFlusher = true; // told once the lock is let go
    }
    m_nUsed = 0;
    m_marks = Marks{};
}

void CLogWriter::WriteBufferLocked(std::unique_lock<std::mutex>& lock, bool bForceOpen) {
    WaitForSpareLocked(lock); // what was handed off goes first
    ApplyLocked(WriteChunk(m_pLogBuffer.get(), m_nUsed, m_marks, m_pending, bForceOpen));
    m_nUsed = 0;
    m_marks = Marks{};
    m_bDirty = false;
}

void CLogWriter::Flush() {
    {
        std::unique_lock lock(m_mutex);
        if (m_bStarted) {
            WriteBufferLocked(lock, false);
        }
    }
    NotifyHealth();
}

LogHealth CLogWriter::TryOpen() {
    LogHealth health;
    {
        std::unique_lock lock(m_mutex);
        if (!m_bStarted) {
            StartLocked(); // tries at once
            if (m_bNeedPrologue) {
                WriteBufferLocked(lock, false); // a binary file begins with it at once
            }
        } else {
            WriteBufferLocked(lock, true);
        }
        health = m_health;
    }
    NotifyHealth();
    return health;
}

LogHealth CLogWriter::Health() const {
    std::lock_guard lock(m_mutex);
    return m_health;
}

void CLogWriter::SetHealthListener(std::function<void()> listener) {
    std::lock_guard lock(m_listenerMutex);
    m_listener = std::move(listener);
}

void CLogWriter::NotifyHealth() {
    if (!m_bHealthChanged.load(std::memory_order_relaxed) || !m_bHealthChanged.exchange(false)) {
        return;
    }
    std::lock_guard lock(m_listenerMutex);
    if (m_listener) {
        m_listener();
    }
}

namespace {

// The text lost and not yet told after a write's outcome.
template <class Pending, class Outcome> Pending NextPending(Pending pending, const Outcome& out) {
    const uint64_t lost = out.lostBefore + out.lostAfter;
    pending.bytes = (out.lossLine ? 0 : pending.bytes + out.lostBefore) + out.lostAfter;
    if (lost > 0 && out.error != 0) {
        pending.error = out.error;
        pending.inUse = out.inUse;
    }
    return pending;
}

} // namespace

CLogWriter::Written CLogWriter::WriteChunk(const char* data, size_t count, const Marks& marks,
                                           const Pending& pending, bool bForceOpen) {
    Written written;
    if (marks.reopenAt == kNone) {
        written.parts[written.count++] = WritePart(data, count, marks, pending, bForceOpen);
        return written;
    }
    // What came before the reopen goes to the file that is open now: it ends with a whole text.
    Pending next = pending;
    if (marks.reopenAt > 0) {
        Marks before;
        before.firstEnd = std::min(marks.firstEnd, marks.reopenAt);
        before.lastEnd = marks.reopenAt;
        const Outcome out = WritePart(data, marks.reopenAt, before, next, bForceOpen);
        written.parts[written.count++] = out;
        next = NextPending(next, out);
    }
    if (!m_strPath.empty() && (m_nFd < 0 || m_bRegular)) {
        // A file of our own, or none open: close it and open the path as it is now. The reopen
        // line goes first, alone, so that it starts the new file even when a loss line follows.
        CloseFile();
        m_bPrevEndedMid = false;
        m_bSkipHead = false; // nothing of a torn text is in this buffer
        Marks line;
        line.firstEnd = line.lastEnd = marks.reopenEnd - marks.reopenAt;
        const Outcome out = WritePart(data + marks.reopenAt, marks.reopenEnd - marks.reopenAt, line,
                                      Pending{}, true);
        written.parts[written.count++] = out;
        next = NextPending(next, out);
    }
    // Otherwise (standard output, a FIFO, a device) the file stays and the line is left out.
    // What follows the line goes where the line went; it starts with a whole text.
    Marks after;
    after.firstEnd = after.lastEnd = marks.lastEnd - marks.reopenEnd;
    after.endsMidText = marks.endsMidText;
    written.parts[written.count++] =
        WritePart(data + marks.reopenEnd, count - marks.reopenEnd, after, next, false);
    return written;
}

CLogWriter::Outcome CLogWriter::WritePart(const char* data, size_t count, const Marks& marks,
                                          const Pending& pending, bool bForceOpen) {
    Outcome out;
    // A file of our own that was removed (its folder with it, maybe) still takes text that
    // nobody will ever see: let it go, and open the path anew at once.
    if (m_nFd >= 0 && m_bRegular) {
        if (FileWasRemoved()) {
            CloseFile();
            m_bSkipHead = m_bSkipHead || m_bPrevEndedMid;
            m_bPrevEndedMid = false;
            bForceOpen = true;
        }
    }
    if (m_nFd < 0) {
        if (bForceOpen || std::chrono::steady_clock::now() >= m_nextOpen) {
            out.error = OpenFile(&out.inUse);
            out.opened = out.error == 0;
        } else {
            out.error = m_nOpenError;
            out.inUse = m_bOpenInUse;
        }
    }
    if (m_nFd < 0) {
        out.lostBefore = count;
        if (count > 0) {
            m_bSkipHead = marks.endsMidText;
        }
        return out;
    }

    // The rest of a text whose beginning was lost is lost with it.
    size_t begin = 0;
    if (m_bSkipHead && count > 0) {
        if (marks.firstEnd == kNone) {
            out.lostBefore = count;
            out.error = pending.error;
            out.inUse = pending.inUse;
            return out;
        }
        begin = marks.firstEnd;
        m_bSkipHead = false;
        out.lostBefore = begin;
    }
    const bool bStartsMidText = begin == 0 && m_bPrevEndedMid;

    // What goes before the chunk: a binary file's prologue when the file is new, or in a text
    // file the line that tells of lost text.
    std::string line;
    if (m_bNeedPrologue) {
        line = m_strPrologue;
    } else if (!m_bBinary && pending.bytes + out.lostBefore > 0) {
        line = LossLine(pending.bytes + out.lostBefore, pending.error, pending.inUse);
    }
    const size_t n = count - begin;
    const size_t total = line.size() + n;
    if (total == 0) {
        out.written = true;
        return out;
    }

    const int64_t start = m_bRegular ? FileEnd() : 0;
    Part parts[2];
    int count2 = 0;
    if (!line.empty()) {
        parts[count2++] = {line.data(), line.size()};
    }
    if (n > 0) {
        parts[count2++] = {data + begin, n};
    }
    if (m_pTerminal != nullptr) {
        m_pTerminal->BeforeLogText();
    }
    size_t done = 0;
    const int error = WriteParts(parts, count2, &done);
    if (m_pTerminal != nullptr) {
        m_pTerminal->AfterLogText();
    }

    if (error == 0) {
        out.written = true;
        out.lossLine = !line.empty() && !m_bBinary;
        m_bNeedPrologue = false;
        if (m_bRegular && start >= 0) {
            if (!marks.endsMidText) {
                m_nWholeEnd = start + static_cast<int64_t>(total);
            } else if (marks.lastEnd != kNone && marks.lastEnd > begin) {
                m_nWholeEnd = start + static_cast<int64_t>(line.size() + (marks.lastEnd - begin));
            }
        }
        m_bPrevEndedMid = marks.endsMidText;
        return out;
    }

    // A disk that filled up half-way: nothing may stay half-written. A regular file is cut back
    // to the end of its last whole text; elsewhere what went out stays.
    out.error = error;
    const size_t textDone = done > line.size() ? done - line.size() : 0;
    bool bCut = false;
    if (m_bRegular && start >= 0) {
        const int64_t cut = bStartsMidText ? std::min(m_nWholeEnd, start) : start;
        if (CutBack(cut)) {
            bCut = true;
            out.lostAfter = n + static_cast<size_t>(start - cut);
        }
    }
    if (!bCut) {
        out.lostAfter = n - textDone;
        out.lossLine = !line.empty() && done >= line.size() && !m_bBinary;
        m_bNeedPrologue = m_bNeedPrologue && done < line.size();
    }
    m_bSkipHead = marks.endsMidText;
    m_bPrevEndedMid = false;
    return out;
}

void CLogWriter::ApplyLocked(const Written& written) {
    for (int i = 0; i < written.count; ++i) {
        ApplyLocked(written.parts[i]);
    }
}

void CLogWriter::ApplyLocked(const Outcome& outcome) {
    m_health.bytesLost += outcome.lostBefore + outcome.lostAfter;
    m_pending = NextPending(m_pending, outcome);
    if (outcome.error != 0) {
        EnterFailingLocked(outcome.error, outcome.inUse);
    } else if (outcome.written || outcome.opened) {
        const LogState next = m_health.bytesLost > 0 ? LogState::Recovered : LogState::Open;
        if (m_health.state == LogState::NotTried || m_health.Failing()) {
            m_health.state = next;
            m_bHealthChanged.store(true);
        }
    }
}

void CLogWriter::EnterFailingLocked(int error, bool bInUse) {
    const LogState next = m_bEverOpened ? LogState::WriteFailed : LogState::CannotOpen;
    if (!m_health.Failing()) {
        ++m_health.episode;
    }
    if (m_health.state != next || m_health.error != error || m_health.inUse != bInUse) {
        m_health.state = next;
        m_health.error = error;
        m_health.inUse = bInUse;
        m_bHealthChanged.store(true);
    }
}

void CLogWriter::FlusherLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cvFlusher.wait(lock, [this] { return m_bStopFlusher || m_nQueued > 0 || m_bDirty; });
        if (m_nQueued == 0 && !m_bStopFlusher) {
            // Text is waiting in the buffer: give it a moment to gather more, then write it. A
            // file that could not be opened is not tried again before its time: the text waits
            // for that attempt.
            auto due = m_dirtySince + kFlushDelay;
            if (m_nFd < 0 && m_nextOpen > due && m_marks.reopenAt == kNone) {
                due = m_nextOpen;
            }
            m_cvFlusher.wait_until(lock, due, [this] { return m_bStopFlusher || m_nQueued > 0; });
            if (m_nQueued == 0 && !m_bStopFlusher) {
                m_bDirty = false;
                if (m_pSpare == nullptr) {
                    WriteBufferLocked(lock, false);
                } else if (m_nUsed > 0) {
                    std::swap(m_pLogBuffer, m_pSpare);
                    m_spareMarks = m_marks;
                    m_marks = Marks{};
                    m_nQueued = m_nUsed;
                    m_nUsed = 0;
                }
            }
        }
        if (m_nQueued > 0) {
            // Written without the lock, so that writers go on filling the other buffer.
            m_bWriting = true;
            const char* data = m_pSpare.get();
            const size_t count = m_nQueued;
            const Marks marks = m_spareMarks;
            const Pending pending = m_pending;
            lock.unlock();
            const Written outcome = WriteChunk(data, count, marks, pending, false);
            lock.lock();
            ApplyLocked(outcome);
            m_bWriting = false;
            m_nQueued = 0;
            m_cvSpare.notify_all();
        }
        if (m_bHealthChanged.load(std::memory_order_relaxed)) {
            lock.unlock();
            NotifyHealth();
            lock.lock();
            continue;
        }
        if (m_nQueued == 0 && m_bStopFlusher) {
            return;
        }
    }
}

void CLogWriter::Close() {
    std::thread flusher;
    {
        std::lock_guard lock(m_mutex);
        m_bStopFlusher = true;
        m_cvFlusher.notify_all();
        flusher = std::move(m_flusher);
    }
    if (flusher.joinable()) {
        flusher.join(); // it writes out what was handed to it first
    }
    {
        std::unique_lock lock(m_mutex);
        if (m_bStarted) {
            // A last attempt, whatever the pace: the text of the last second may still be kept.
            WriteBufferLocked(lock, true);
        }
        CloseFile();
        m_bStarted = false;
        m_pLogBuffer.reset();
        m_pSpare.reset();
        m_nCapacity = m_nUsed = 0;
        m_marks = Marks{};
        m_bDirty = false;
        if (m_iconv != nullptr) {
            CloseCharsetConverter(m_iconv);
            m_iconv = nullptr;
        }
    }
    NotifyHealth();
}
