#include "line/ComPortReader.h"

#include "line/LogSink.h"
#include "line/StatusCode.h"
#include "line/TtyPort.h"
#include "line/WideText.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The port name may not leave /dev: no absolute path, no ".." component.
bool IsSafePortName(const std::string& name) {
    if (name.empty() || name.front() == '/') {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (name.compare(start, end - start, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return name.find('\0') == std::string::npos;
}

void RaiseThreadPriority() {
    // Best effort: an unprivileged process may not lower its nice value.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1);
}

} // namespace

CComPortReader::CComPortReader() {
    m_hStopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_hStopEvent < 0) {
        m_nStopEventError = errno;
    }
}

CComPortReader::~CComPortReader() {
    Close();
    if (m_hStopEvent >= 0) {
        close(m_hStopEvent);
    }
}

int32_t CComPortReader::Open(std::u16string strPortName) {
    if (m_hPort >= 0 || m_hThread.joinable()) {
        return StatusFromErrno(EBUSY); // already open: a second thread would be lost
    }
    const std::string name = Utf16ToUtf8(strPortName);
    m_strDevicePath = u"/dev/" + strPortName;
    if (m_hStopEvent < 0) {
        // A reader that could never be stopped is not started.
        return StatusFromErrno(m_nStopEventError);
    }
    if (!IsSafePortName(name)) {
        return StatusFromErrno(EINVAL);
    }
    if (const int err = tty::OpenExclusive("/dev/" + name, &m_hPort); err != 0) {
        m_hPort = -1;
        return StatusFromErrno(err);
    }
    if (!ConfigurePort()) {
        const int32_t code = StatusFromErrno(m_nConfigureError);
        Close();
        return code;
    }
    try {
        m_hThread = std::thread([this] {
            RaiseThreadPriority();
            ReadLoop();
        });
    } catch (const std::system_error& e) {
        const int32_t code = StatusFromErrno(e.code().value());
        Close();
        return code;
    }
    return 0;
}

bool CComPortReader::ConfigurePort() {
    DCB dcb;
    m_nConfigureError = tty::ReadSettings(m_hPort, &dcb);
    if (m_nConfigureError != 0) {
        return false;
    }
    SetupDCB(&dcb);
    m_nConfigureError = tty::ApplySettings(m_hPort, dcb);
    if (m_nConfigureError != 0) {
        return false;
    }
    m_nConfigureError = tty::PurgeInput(m_hPort);
    return m_nConfigureError == 0;
}

void CComPortReader::Close() {
    if (m_hThread.joinable()) {
        m_bStopRequested.store(true, std::memory_order_relaxed);
        const uint64_t one = 1;
        // The counter cannot overflow here; a failed write would leave the thread running, so
        // retry on interruption.
        while (write(m_hStopEvent, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_hThread.join();
        m_bStopRequested.store(false, std::memory_order_relaxed);
    }
    if (m_hPort >= 0) {
        (void)tty::PurgeInput(m_hPort);
        tty::Release(m_hPort);
        m_hPort = -1;
    }
    std::lock_guard lock(m_csStats);
    m_nWaitCount = 0;
    m_nBytesReceived = 0;
}

ReaderCounters CComPortReader::Counters() {
    std::lock_guard lock(m_csStats);
    return {m_nBytesReceived, m_nWaitCount};
}

void CComPortReader::ReadLoop() {
    OnStartReading();
    pollfd fds[2] = {{m_hStopEvent, POLLIN, 0}, {m_hPort, POLLIN, 0}};
    bool bHungUp = false;
    for (;;) {
        // After a hang-up the port is no longer watched: it would report ready for ever.
        const nfds_t count = bHungUp ? 1 : 2;
        fds[0].revents = fds[1].revents = 0;
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            bHungUp = true; // cannot watch the port; wait for the stop request alone
            continue;
        }
        if (fds[0].revents != 0) {
            uint64_t value = 0;
            (void)read(m_hStopEvent, &value, sizeof value); // consume it: the event is one-shot
            return;
        }
        if (count == 2 && fds[1].revents != 0) {
            const int64_t n = ReadPass(bHungUp);
            std::lock_guard lock(m_csStats);
            m_nBytesReceived += n;
            m_nWaitCount += 1;
        }
    }
}

int64_t CComPortReader::ReadPass(bool& bHungUp) {
    // The tty layer hands a reader at most the 4 KiB that its line discipline holds: a chunk of
    // that size takes all of it in one call, and one batch of log texts. Decoding a chunk takes
    // a fraction of a millisecond, so the stop request is still seen at once.
    uint8_t chunk[4096];
    int64_t n = 0;
    for (;;) {
        const ssize_t got = read(m_hPort, chunk, sizeof chunk);
        if (got > 0) {
            {
                // The chunk's log texts reach the log as one unit, under one lock.
                const CLogBatchScope batch;
                for (ssize_t i = 0; i < got; ++i) {
                    OnByteReceived(chunk[i]);
                }
            }
            n += got;
            // A short read took all that the driver held: the pass is over, without asking
            // again only to hear that nothing is left. Bytes that came in meanwhile wake the
            // next wait at once.
            if (m_bStopRequested.load(std::memory_order_relaxed) ||
                static_cast<size_t>(got) < sizeof chunk) {
                return n;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            bHungUp = true; // 0 or EIO: the other side is gone
        }
        return n;
    }
}
