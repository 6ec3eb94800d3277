#include "app/LogWriter.h"

#include "app/DebugOutput.h"
#include "line/WideText.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <new>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr auto kFlushDelay = std::chrono::milliseconds(500);
constexpr size_t kFallbackSize = 4096;
// Bytes that one UTF-16 unit can take in the file: 3 in UTF-8, 2 for "\n" as CR LF.
constexpr size_t kMaxBytesPerUnit = kMaxEncodedBytesPerUnit;
// A text is cut into slices of at least this many units (or what the buffer holds).
constexpr size_t kMinSliceUnits = 4096;

} // namespace

CLogWriter::CLogWriter() = default;

CLogWriter::~CLogWriter() {
    UninstallLogSink(this);
    Close();
}

void CLogWriter::SetLogFile(std::u16string strLogFile) {
    std::lock_guard lock(m_mutex);
    m_strLogFile = std::move(strLogFile);
}

void CLogWriter::UseDescriptor(int fd) {
    std::lock_guard lock(m_mutex);
    if (m_nFd < 0) {
        m_nFd = fd;
        m_bOwnsFd = false;
    }
}

void CLogWriter::WriteLog(std::u16string_view text) {
    OutputDebugText(text);
    std::unique_lock lock(m_mutex);
    if (m_pLogBuffer == nullptr && !OpenLocked()) {
        return;
    }
    AppendLocked(lock, text);
    MarkDirtyLocked();
    UnlockAndWakeFlusher(lock);
}

void CLogWriter::WriteLogBatch(const CLogBatch& batch) {
    if (DebugOutputHasListener()) {
        for (size_t i = 0; i < batch.Count(); ++i) {
            OutputDebugText(batch.At(i));
        }
    }
    std::unique_lock lock(m_mutex);
    if (m_pLogBuffer == nullptr && !OpenLocked()) {
        return;
    }
    AppendLocked(lock, batch.Text());
    MarkDirtyLocked();
    UnlockAndWakeFlusher(lock);
}

void CLogWriter::MarkDirtyLocked() {
    if (!m_bDirty && m_nUsed > 0) {
        m_bDirty = true;
        m_dirtySince = std::chrono::steady_clock::now();
        m_bWakeFlusher = true;
    }
}

void CLogWriter::UnlockAndWakeFlusher(std::unique_lock<std::mutex>& lock) {
    const bool wake = std::exchange(m_bWakeFlusher, false);
    lock.unlock();
    if (wake) {
        m_cvFlusher.notify_one();
    }
}

bool CLogWriter::OpenLocked() {
    if (m_nFd < 0) {
        const std::string path = Utf16ToUtf8(m_strLogFile);
        if (path.empty()) {
            return false;
        }
        const int fd =
            open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            return false;
        }
        // Another running monitor writing to the same file would interleave with us; its file
        // counts as one that cannot be opened. Readers such as tail -f are not affected.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return false;
        }
        m_nFd = fd;
        m_bOwnsFd = true;
    }

    const char* codeset = nl_langinfo(CODESET);
    if (std::strcmp(codeset, "UTF-8") == 0) {
        m_charset = Charset::Utf8;
    } else if (std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
               std::strcmp(codeset, "ISO-8859-1") == 0) {
        m_charset = Charset::Latin1;
    } else {
        const iconv_t cd = iconv_open(codeset, "UTF-16LE");
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            m_charset = Charset::Latin1;
        } else {
            m_iconv = cd;
            m_charset = Charset::Iconv;
        }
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
    m_bStopFlusher = false;
    try {
        m_flusher = std::thread([this] { FlusherLoop(); });
    } catch (const std::system_error&) {
        // Without the flusher every full buffer is written out by the writer itself, and text
        // waits in the buffer until it is full or the log is closed.
    }
    return true;
}

void CLogWriter::AppendLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text) {
    if (m_charset == Charset::Iconv) {
        AppendIconvLocked(lock, text);
        return;
    }
    // Convert straight into the buffer, in slices that surely fit in the room left; a buffer with
    // too little room for a worthwhile slice is handed off first, so that it goes out nearly full.
    const size_t minUnits = std::min(kMinSliceUnits, m_nCapacity / kMaxBytesPerUnit);
    while (!text.empty()) {
        size_t units = std::min(text.size(), (m_nCapacity - m_nUsed) / kMaxBytesPerUnit);
        if (units < std::min(text.size(), minUnits)) {
            HandOffLocked(lock);
            continue;
        }
        if (units < text.size() && IsHighSurrogate(text[units - 1])) {
            --units; // keep a surrogate pair together (a cut slice has at least minUnits)
        }
        const std::u16string_view slice = text.substr(0, units);
        char* out = m_pLogBuffer.get() + m_nUsed;
        char* end = (m_charset == Charset::Utf8) ? EncodeUtf8(slice, out, LineEnds::CrLf)
                                                 : EncodeLatin1(slice, out, LineEnds::CrLf);
        m_nUsed += static_cast<size_t>(end - out);
        text.remove_prefix(units);
    }
}

void CLogWriter::AppendIconvLocked(std::unique_lock<std::mutex>& lock, std::u16string_view text) {
    const auto cd = static_cast<iconv_t>(m_iconv);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // A run up to the next line feed goes through iconv; a character it cannot hold becomes
        // "?" and the run goes on after it.
        size_t end = text.find(u'\n', i);
        if (end == std::u16string_view::npos) {
            end = text.size();
        }
        auto* in = const_cast<char*>(reinterpret_cast<const char*>(text.data() + i));
        size_t inLeft = (end - i) * sizeof(char16_t);
        while (inLeft > 0) {
            char chunk[256];
            char* o = chunk;
            size_t oLeft = sizeof chunk;
            const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
            out.append(chunk, static_cast<size_t>(o - chunk));
            if (r == static_cast<size_t>(-1) && errno != E2BIG) {
                out.push_back('?');
                const auto* unit = reinterpret_cast<const char16_t*>(in);
                size_t skip = sizeof(char16_t);
                if (inLeft >= 2 * sizeof(char16_t) && IsHighSurrogate(unit[0]) &&
                    IsLowSurrogate(unit[1])) {
                    skip = 2 * sizeof(char16_t);
                }
                skip = std::min(skip, inLeft);
                in += skip;
                inLeft -= skip;
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
            }
        }
        {
            char chunk[64];
            char* o = chunk;
            size_t oLeft = sizeof chunk;
            iconv(cd, nullptr, nullptr, &o, &oLeft); // back to the initial shift state
            out.append(chunk, static_cast<size_t>(o - chunk));
        }
        if (end < text.size()) {
            out.append("\r\n");
        }
        i = end + 1;
    }
    AppendBytesLocked(lock, out.data(), out.size());
}

void CLogWriter::AppendBytesLocked(std::unique_lock<std::mutex>& lock, const char* bytes,
                                   size_t count) {
    while (count > 0) {
        if (m_nUsed == m_nCapacity) {
            HandOffLocked(lock);
        }
        const size_t n = std::min(count, m_nCapacity - m_nUsed);
        std::memcpy(m_pLogBuffer.get() + m_nUsed, bytes, n);
        m_nUsed += n;
        bytes += n;
        count -= n;
    }
}

void CLogWriter::WriteAll(int fd, const char* p, size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // a full disk or a removed medium: this text cannot be kept
        }
        p += n;
        count -= static_cast<size_t>(n);
    }
}

void CLogWriter::WaitForSpareLocked(std::unique_lock<std::mutex>& lock) {
    if (std::exchange(m_bWakeFlusher, false)) {
        m_cvFlusher.notify_one(); // it cannot free the spare without being told
    }
    m_cvSpare.wait(lock, [this] { return m_nQueued == 0 && !m_bWriting; });
}

void CLogWriter::HandOffLocked(std::unique_lock<std::mutex>& lock) {
    WaitForSpareLocked(lock);
    if (m_pSpare == nullptr || !m_flusher.joinable() || m_bStopFlusher) {
        WriteAll(m_nFd, m_pLogBuffer.get(), m_nUsed);
    } else {
        std::swap(m_pLogBuffer, m_pSpare);
        m_nQueued = m_nUsed;
        m_bWakeFlusher = true;
    }
    m_nUsed = 0;
}

void CLogWriter::Flush() {
    std::unique_lock lock(m_mutex);
    if (m_pLogBuffer != nullptr) {
        WaitForSpareLocked(lock); // what was handed off goes first
        WriteAll(m_nFd, m_pLogBuffer.get(), m_nUsed);
        m_nUsed = 0;
    }
}

void CLogWriter::FlusherLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_cvFlusher.wait(lock, [this] { return m_bStopFlusher || m_nQueued > 0 || m_bDirty; });
        if (m_nQueued == 0 && !m_bStopFlusher) {
            // Text is waiting in the buffer: give it a moment to gather more, then write it.
            m_cvFlusher.wait_until(lock, m_dirtySince + kFlushDelay,
                                   [this] { return m_bStopFlusher || m_nQueued > 0; });
            if (m_nQueued == 0 && !m_bStopFlusher) {
                m_bDirty = false;
                if (m_pSpare == nullptr) {
                    WriteAll(m_nFd, m_pLogBuffer.get(), m_nUsed);
                    m_nUsed = 0;
                } else if (m_nUsed > 0) {
                    std::swap(m_pLogBuffer, m_pSpare);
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
            const int fd = m_nFd;
            lock.unlock();
            WriteAll(fd, data, count);
            lock.lock();
            m_bWriting = false;
            m_nQueued = 0;
            m_cvSpare.notify_all();
            continue;
        }
        if (m_bStopFlusher) {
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
    std::unique_lock lock(m_mutex);
    if (m_pLogBuffer != nullptr) {
        WaitForSpareLocked(lock);
        WriteAll(m_nFd, m_pLogBuffer.get(), m_nUsed);
    }
    if (m_nFd >= 0 && m_bOwnsFd) {
        close(m_nFd);
    }
    m_nFd = -1;
    m_bOwnsFd = false;
    m_pLogBuffer.reset();
    m_pSpare.reset();
    m_nCapacity = m_nUsed = 0;
    m_bDirty = false;
    if (m_iconv != nullptr) {
        iconv_close(static_cast<iconv_t>(m_iconv));
        m_iconv = nullptr;
    }
}
