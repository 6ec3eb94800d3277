#include "app/LogWriter.h"

#include "app/AppInfo.h"
#include "app/DebugOutput.h"
#include "app/LocaleText.h"
#include "line/SystemTime.h"
#include "line/WideText.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace {

constexpr size_t kFallbackSize = 4096;
// Bytes that one UTF-16 unit can take in the file: 3 in UTF-8, 2 for "\n" as CR LF.
constexpr size_t kMaxBytesPerUnit = kMaxEncodedBytesPerUnit;

bool EndsLine(std::u16string_view text) {
    return !text.empty() && text.back() == u'\n';
}

uint32_t DateOf(const SYSTEMTIME& t) {
    return static_cast<uint32_t>(t.wYear) * 10000 + t.wMonth * 100u + t.wDay;
}

} // namespace

std::string LogFailureReason(const LogHealth& health) {
    return LogReasonText(health.error, health.inUse);
}

CLogWriter::CLogWriter() = default;

CLogWriter::~CLogWriter() {
    UninstallLogSink(this);
    Close();
}

template <class Fill> void CLogWriter::Buffer(bool bStart, Fill&& fill) {
    std::unique_lock lock(m_mutex);
    if (!m_bStarted) {
        if (!bStart) {
            return;
        }
        StartLocked();
    }
    fill(lock);
    MarkDirtyLocked();
    UnlockAndWakeFlusher(lock);
    NotifyHealth();
}

void CLogWriter::SetEndingDescriptor(int fd) {
    std::unique_lock lock(m_mutex);
    WaitForSpareLocked(lock);
    m_file.SetEndingDescriptor(fd);
}

void CLogWriter::SetLogPath(std::string path) {
    std::unique_lock lock(m_mutex);
    WaitForSpareLocked(lock); // the flusher may be opening the file
    m_file.SetPath(std::move(path));
}

void CLogWriter::SetOutput(CRunOutputs& outputs, CRunOutputs::Id id) {
    std::unique_lock lock(m_mutex);
    WaitForSpareLocked(lock);
    m_file.SetOutput(outputs, id);
}

void CLogWriter::SetLogFile(std::u16string_view strLogFile) {
    SetLogPath(Utf16ToUtf8(strLogFile));
}

void CLogWriter::UseDescriptor(int fd, CLogTerminal* pTerminal) {
    std::unique_lock lock(m_mutex);
    WaitForSpareLocked(lock);
    m_file.UseDescriptor(fd, pTerminal);
}

void CLogWriter::EndWithin(std::chrono::milliseconds grace) {
    m_file.EndWithin(grace);
}

void CLogWriter::SetBinary(std::string prologue) {
    std::unique_lock lock(m_mutex);
    WaitForSpareLocked(lock);
    m_file.SetBinary(std::move(prologue));
}

void CLogWriter::WriteBytes(std::string_view bytes) {
    Buffer(true, [&](std::unique_lock<std::mutex>& lock) {
        AppendBytesLocked(lock, bytes.data(), bytes.size());
        EndTextLocked();
    });
}

void CLogWriter::SetNeverWait(bool bNeverWait) {
    std::lock_guard lock(m_mutex);
    m_bNeverWait = bNeverWait;
}

void CLogWriter::WriteLog(std::u16string_view text) {
    OutputDebugText(text);
    Buffer(true, [&](std::unique_lock<std::mutex>& lock) {
        NoteDateLocked(lock);
        AppendLocked(lock, text);
        EndTextLocked();
    });
}

void CLogWriter::WriteLogBatch(const CLogBatch& batch) {
    if (DebugOutputHasListener()) {
        for (size_t i = 0; i < batch.Count(); ++i) {
            OutputDebugText(batch.At(i));
        }
    }
    Buffer(true, [&](std::unique_lock<std::mutex>& lock) {
        NoteDateLocked(lock);
        AppendBatchLocked(lock, batch);
    });
}

void CLogWriter::NoteDateLocked(std::unique_lock<std::mutex>& lock) {
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    const uint32_t date = DateOf(t);
    if (date == m_nDate) {
        return;
    }
    // The first text of a run (a start banner) carries its date itself.
    const uint32_t before = std::exchange(m_nDate, date);
    if (before != 0) {
        if (!AppendLocked(lock, FormatDateLine(t))) {
            m_nDate = before; // dropped: the next text that is kept brings it
        }
        EndTextLocked();
    }
}

void CLogWriter::Reopen(std::u16string_view programName) {
    // Before the first text nothing is open: that text opens the path anyway.
    Buffer(false, [&](std::unique_lock<std::mutex>& lock) {
        // A reopen still waiting in this buffer will open the path as it is then.
        if (m_file.Path().empty() || m_marks.reopenAt != kNoMark) {
            return;
        }
        SYSTEMTIME t{};
        systime::GetLocalTime(&t);
        m_nDate = DateOf(t); // the reopen line carries the date
        const std::u16string line = FormatReopenLine(t, programName);
        // The line stays in one buffer with what follows it, and after the loss line of texts
        // dropped before it.
        if (m_marks.droppedAfter > 0 || m_nUsed + line.size() * kMaxBytesPerUnit > m_nCapacity) {
            HandOffLocked(lock, false);
        }
        const size_t at = m_nUsed;
        const uint64_t handOffs = m_nHandOffs;
        AppendLocked(lock, line);
        m_marks.reopenAt = m_nHandOffs == handOffs ? at : 0; // a hand-off on the way began anew
        m_marks.reopenEnd = m_nUsed;
        EndTextLocked();
    });
}

void CLogWriter::MarkDirtyLocked() {
    if (!m_bDirty && m_nUsed > 0) {
        m_bDirty = true;
        if (!m_bPacing) {
            m_bWakeForText = true; // while it paces, it looks at the buffer by itself
        }
    }
}

void CLogWriter::UnlockAndWakeFlusher(std::unique_lock<std::mutex>& lock) {
    const bool bHandOff = std::exchange(m_bWakeFlusher, false);
    const bool bText = std::exchange(m_bWakeForText, false);
    lock.unlock();
    if (bHandOff) {
        m_cvFlusher.notify_one();
    } else if (bText) {
        // Text written within a read chunk's batch (a pcap record) goes out at the chunk's end,
        // with the rest of the chunk's records, in one write.
        WakeAfterThreadBatch(
            [](void* self) { static_cast<CLogWriter*>(self)->m_cvFlusher.notify_one(); }, this);
    }
}

void CLogWriter::EndTextLocked() {
    if (m_marks.firstEnd == kNoMark) {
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
    m_marks = LogMarks{};
    m_bLineOpen = m_bDroppingLine = false;
    m_bStopFlusher = false;

    // The first text opens the file at once, so that its health is known from then on. No
    // flusher runs yet: this thread does the I/O.
    LogOutcome outcome;
    if (!m_file.IsOpen()) {
        outcome.error = m_file.Open(&outcome.inUse);
        outcome.opened = outcome.error == 0;
    } else {
        outcome.opened = true;
    }
    ApplyLocked(outcome);
    m_lastOpenTry = std::chrono::steady_clock::now();

    try {
        m_flusher = std::thread([this] { FlusherLoop(); });
    } catch (const std::system_error&) {
        // Without the flusher every full buffer is written out by the writer itself, and text
        // waits in the buffer until it is full or the log is closed.
    }
}

bool CLogWriter::DropsLocked(std::unique_lock<std::mutex>& lock, size_t need) {
    if (!m_bNeverWait) {
        return false;
    }
    const auto spareFree = [this] { return m_nQueued == 0 && !m_bWriting; };
    // An empty buffer takes any text (one larger than a whole buffer is cut, and may wait).
    const auto fits = [&] { return m_nUsed == 0 || m_nUsed + need <= m_nCapacity; };
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
        if (m_marks.droppedAfter > 0) {
            if (!spareFree()) {
                return true; // nothing may go between the kept text and its loss line
            }
            HandOffLocked(lock, false);
            return false;
        }
        if (fits() || spareFree()) {
            return false;
        }
        // A log that is only slow for a moment (a busy machine, a disk's hiccup) loses nothing.
        // The wait ends as soon as the text can go in: the spare is free, or the flusher took
        // this buffer out (it may do so before this thread runs again, and take the spare at
        // once for it), or another writer dropped a text meanwhile.
        if (!deadline) {
            deadline = std::chrono::steady_clock::now() + kFullBufferGrace;
        }
        if (std::exchange(m_bWakeFlusher, false)) {
            m_cvFlusher.notify_one();
        }
        if (!m_cvSpare.wait_until(lock, *deadline, [&] {
                return spareFree() || fits() || m_marks.droppedAfter > 0;
            })) {
            return true;
        }
    }
}

bool CLogWriter::DropsLineLocked(std::unique_lock<std::mutex>& lock, size_t need, bool bEndsLine) {
    bool bDrops = false;
    if (m_bDroppingLine) {
        // The rest of a line whose beginning was dropped goes with it, told by the same loss line
        // while this buffer still carries it. Once the flusher took that buffer out with its loss
        // line, the rest is kept after it: an empty buffer cannot carry a loss line of its own.
        bDrops = m_bNeverWait && (m_nUsed > 0 || m_marks.droppedAfter > 0);
    } else if (!m_bLineOpen) {
        bDrops = DropsLocked(lock, need);
    } // else the rest of a line whose beginning was kept: kept too
    m_bDroppingLine = bDrops && !bEndsLine;
    m_bLineOpen = !bDrops && !bEndsLine;
    return bDrops;
}

void CLogWriter::DropLocked(uint64_t bytes) {
    m_marks.droppedAfter += bytes;
    m_health.bytesLost += bytes;
    EnterFailingLocked(kLogFellBehind, false);
}

size_t CLogWriter::EncodedSize(std::u16string_view text) const {
    // Encoded in slices into a scratch buffer, by the very encoder that fills the buffers.
    constexpr size_t kSlice = 256;
    char scratch[kSlice * kMaxBytesPerUnit];
    size_t size = 0;
    while (!text.empty()) {
        size_t units = std::min(text.size(), kSlice);
        if (units < text.size() && IsHighSurrogate(text[units - 1])) {
            --units; // keep a surrogate pair together
        }
        const std::u16string_view slice = text.substr(0, units);
        const char* end = (m_charset == Charset::Utf8)
                              ? EncodeUtf8(slice, scratch, LineEnds::CrLf)
                              : EncodeLatin1(slice, scratch, LineEnds::CrLf);
        size += static_cast<size_t>(end - scratch);
        text.remove_prefix(units);
    }
    return size;
}

bool CLogWriter::AppendLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text) {
    const bool bEndsLine = EndsLine(text);
    if (m_charset == Charset::Iconv) {
        const std::string bytes = ToIconvCharset(text);
        if (DropsLineLocked(lock, bytes.size(), bEndsLine)) {
            DropLocked(bytes.size());
            return false;
        }
        PutBytesLocked(lock, bytes.data(), bytes.size());
        return true;
    }
    if (DropsLineLocked(lock, text.size() * kMaxBytesPerUnit, bEndsLine)) {
        DropLocked(EncodedSize(text));
        return false;
    }
    PutTextLocked(lock, text);
    return true;
}

void CLogWriter::PutTextLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text) {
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
    const std::u16string_view all = batch.Text();
    const size_t count = batch.Count();
    size_t first = 0;
    size_t lineEnd = 0; // one past the last text of the line that was kept last
    while (first < count) {
        const size_t begin = first == 0 ? 0 : batch.End(first - 1);
        if (first >= lineEnd) { // a line starts here: its texts are kept or dropped together
            lineEnd = first + 1;
            while (lineEnd < count && !EndsLine(batch.At(lineEnd - 1))) {
                ++lineEnd;
            }
            const std::u16string_view line = all.substr(begin, batch.End(lineEnd - 1) - begin);
            if (DropsLineLocked(lock, line.size() * kMaxBytesPerUnit, EndsLine(line))) {
                DropLocked(EncodedSize(line));
                first = lineEnd;
                continue;
            }
        }
        // As many whole texts as surely fit in the room left, so that a buffer goes out nearly
        // full and is still cut only between texts: the rest of this line, and whole lines after
        // it (each would be kept, as it fits).
        const size_t room = (m_nCapacity - m_nUsed) / kMaxBytesPerUnit;
        size_t upTo = first; // one past the last text taken
        for (size_t last = first; last < count && batch.End(last) - begin <= room;) {
            ++last;
            if (last <= lineEnd || EndsLine(batch.At(last - 1))) {
                upTo = last;
            }
        }
        if (upTo == first) {
            if (m_nUsed > 0) {
                HandOffLocked(lock, false);
            } else { // a text larger than a whole buffer: it has to be cut
                PutTextLocked(lock, batch.At(first));
                EndTextLocked();
                ++first;
            }
            continue;
        }
        const std::u16string_view texts = all.substr(begin, batch.End(upTo - 1) - begin);
        char* out = m_pLogBuffer.get() + m_nUsed;
        char* end = (m_charset == Charset::Utf8) ? EncodeUtf8(texts, out, LineEnds::CrLf)
                                                 : EncodeLatin1(texts, out, LineEnds::CrLf);
        m_nUsed += static_cast<size_t>(end - out);
        EndTextLocked();
        first = upTo;
    }
}

std::string CLogWriter::ToIconvCharset(std::u16string_view text) const {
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
    return out;
}

bool CLogWriter::AppendBytesLocked(std::unique_lock<std::mutex>& lock, const char* bytes,
                                   size_t count) {
    if (DropsLocked(lock, count)) {
        DropLocked(count);
        return false;
    }
    PutBytesLocked(lock, bytes, count);
    return true;
}

void CLogWriter::PutBytesLocked(std::unique_lock<std::mutex>& lock, const char* bytes,
                                size_t count) {
    if (count <= m_nCapacity && m_nUsed + count > m_nCapacity) {
        HandOffLocked(lock, false); // a text that fits a buffer is never split between two
    }
    bool bStarted = false;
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
        ApplyLocked(m_file.WriteChunk(m_pLogBuffer.get(), m_nUsed, m_marks, m_pending, false));
    } else {
        std::swap(m_pLogBuffer, m_pSpare);
        m_spareMarks = m_marks;
        m_nQueued = m_nUsed;
        m_bWakeFlusher = true; // told once the lock is let go
    }
    m_nUsed = 0;
    m_marks = LogMarks{};
}

void CLogWriter::WriteBufferLocked(std::unique_lock<std::mutex>& lock, bool bForceOpen) {
    WaitForSpareLocked(lock); // what was handed off goes first
    ApplyLocked(m_file.WriteChunk(m_pLogBuffer.get(), m_nUsed, m_marks, m_pending, bForceOpen));
    m_nUsed = 0;
    m_marks = LogMarks{};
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
            if (m_file.NeedsPrologue()) {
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

void CLogWriter::ApplyLocked(const LogWritten& written) {
    for (int i = 0; i < written.count; ++i) {
        ApplyLocked(written.parts[i]);
    }
}

void CLogWriter::ApplyLocked(const LogOutcome& outcome) {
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
    const LogState next = m_file.EverOpened() ? LogState::WriteFailed : LogState::CannotOpen;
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
        // While texts come faster than kFlushGap (a busy line whose reader hands over every
        // read), the flusher waits for the gap's end by the clock and writes all that came
        // meanwhile: writers need not wake it (m_bPacing), so it wakes up once a write. Text
        // that comes later (an idle line, or a reader that gathers a busy line's bytes for
        // longer than the gap) wakes it and goes out at once, with no wake-up by the clock.
        if (m_bBusy || m_bDirty) {
            PaceLocked(lock);
            m_bBusy = m_bDirty; // text came within the gap
        }
        if (WaitsToOpenLocked()) {
            OpenOnTheClockLocked(lock);
        } else {
            m_cvFlusher.wait(lock, [this] { return m_bStopFlusher || m_nQueued > 0 || m_bDirty; });
            if (m_nQueued == 0 && !m_bStopFlusher &&
                std::chrono::steady_clock::now() < m_lastFlush + kFlushGap) {
                m_bBusy = true;
                PaceLocked(lock);
            }
            if (m_nQueued == 0 && !m_bStopFlusher) {
                TakeBufferLocked(lock);
            }
        }
        if (m_nQueued > 0) {
            WriteQueuedLocked(lock);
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

void CLogWriter::PaceLocked(std::unique_lock<std::mutex>& lock) {
    m_bPacing = true;
    m_cvFlusher.wait_until(lock, m_lastFlush + kFlushGap,
                           [this] { return m_bStopFlusher || m_nQueued > 0; });
    m_bPacing = false;
}

bool CLogWriter::WaitsToOpenLocked() const {
    return !m_file.IsOpen() && !m_file.Path().empty() && m_marks.reopenAt == kNoMark;
}

void CLogWriter::OpenOnTheClockLocked(std::unique_lock<std::mutex>& lock) {
    m_cvFlusher.wait_until(lock, m_lastOpenTry + kRetryInterval, [this] {
        return m_bStopFlusher || m_nQueued > 0 || !WaitsToOpenLocked();
    });
    if (m_bStopFlusher || m_nQueued > 0) {
        return;
    }
    if (WaitsToOpenLocked()) {
        // Opened without the lock, as a buffer is written; a new file gets its loss line or its
        // prologue at once.
        m_lastOpenTry = std::chrono::steady_clock::now();
        m_bWriting = true;
        const LogPending pending = m_pending;
        lock.unlock();
        const LogWritten outcome = m_file.WriteChunk(nullptr, 0, LogMarks{}, pending, true);
        lock.lock();
        ApplyLocked(outcome);
        m_bWriting = false;
        m_cvSpare.notify_all();
    }
    // Text written before the file was ever open waits for it; once it has been open, text that
    // finds it closed is lost (and counted) as before.
    if (m_bDirty && (m_file.IsOpen() || m_file.EverOpened() || m_marks.reopenAt != kNoMark)) {
        TakeBufferLocked(lock);
    }
}

void CLogWriter::TakeBufferLocked(std::unique_lock<std::mutex>& lock) {
    m_bDirty = false;
    m_lastFlush = std::chrono::steady_clock::now();
    if (m_pSpare == nullptr) {
        WriteBufferLocked(lock, false);
    } else if (m_nUsed > 0) {
        std::swap(m_pLogBuffer, m_pSpare);
        m_spareMarks = m_marks;
        m_marks = LogMarks{};
        m_nQueued = m_nUsed;
        m_nUsed = 0;
        m_cvSpare.notify_all(); // a writer waiting for room has it now
    }
}

void CLogWriter::WriteQueuedLocked(std::unique_lock<std::mutex>& lock) {
    // Written without the lock, so that writers go on filling the other buffer.
    m_bWriting = true;
    const char* data = m_pSpare.get();
    const size_t count = m_nQueued;
    const LogMarks marks = m_spareMarks;
    const LogPending pending = m_pending;
    lock.unlock();
    const LogWritten outcome = m_file.WriteChunk(data, count, marks, pending, false);
    lock.lock();
    ApplyLocked(outcome);
    m_bWriting = false;
    m_nQueued = 0;
    m_cvSpare.notify_all();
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
        m_file.Close();
        m_bStarted = false;
        m_pLogBuffer.reset();
        m_pSpare.reset();
        m_nCapacity = m_nUsed = 0;
        m_marks = LogMarks{};
        m_bDirty = false;
        if (m_iconv != nullptr) {
            CloseCharsetConverter(m_iconv);
            m_iconv = nullptr;
        }
    }
    NotifyHealth();
}
