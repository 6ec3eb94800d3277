#include "line/ComPortReader.h"

#include "line/Adapter.h"
#include "line/LogSink.h"
#include "line/StatusCode.h"
#include "line/TtyPort.h"
#include "line/WideText.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {
// How often a lost port is tried again.
constexpr int kReopenIntervalMs = 500;
// How long after a pass that found the driver half full the port is read without pauses.
constexpr auto kFastLineHold = std::chrono::seconds(1);

// A pseudo-terminal's slave (majors 136 to 143). Its number goes to the next terminal that is
// made, an ssh login say, and never leads back to the line that was lost.
bool IsPtySlave(dev_t rdev) {
    return major(rdev) >= 136 && major(rdev) <= 143;
}

// What a name may lead to when a lost port is opened again, as at the start: not the pty
// multiplexer, which makes a new pty at every open that nobody writes to, and nothing outside
// /dev.
bool LeadsToAPort(const std::string& path, const struct stat& st) {
    if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 && minor(st.st_rdev) == 2) {
        return false;
    }
    std::error_code ec;
    const std::string target = std::filesystem::canonical(path, ec).string();
    return !ec && target.rfind("/dev/", 0) == 0;
}

// A file system node; for a link, the link's own.
struct NodeId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NodeId&) const = default;
};

NodeId NodeOf(const std::string& path) {
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0 ? NodeId{st.st_dev, st.st_ino} : NodeId{};
}

// What is known of a lost port: its device and the names to try.
struct LostPort {
    dev_t device = 0;
    std::string paths[2]; // its own name, then its alias, if any
    NodeId nodes[2];      // the nodes of those names when the port was opened
    // A device behind a name that was opened but refused the line settings. Each open pulses
    // DTR and RTS, so it is not opened again until the name has led nowhere or to another device
    // node: a replugged adapter gets a new one.
    struct Refusal {
        dev_t device = 0;
        ino_t node = 0;
        int error = 0;
    } refused[2];
};

void RaiseThreadPriority() {
    // Best effort: an unprivileged process may not lower its nice value.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1);
}

} // namespace

struct CComPortReader::Platform {
    explicit Platform(CComPortReader& reader) : m_r(reader) {}

    bool ConfigurePort();
    void ReadLoop();
    // One wake-up: drains the port in chunks. Returns the bytes handed to OnByteReceived and
    // sets bHungUp when the other side is gone.
    int64_t ReadPass(bool& bHungUp);
    // Adds a pass and its bytes to the counters, under the statistics lock.
    void CountPass(int64_t n);
    // After a pass that found a few bytes, the port is not looked at again before `until`: on a
    // busy line the bytes that come meanwhile wait in the driver and are read, decoded and logged
    // in one pass, instead of a wake-up of this thread and of the log's writer for every few of
    // them. The first byte after a quiet spell is read at once, and a flood (see GathersAfter) is
    // read on without a pause. Only the stop request is watched meanwhile: false once it came.
    bool GatherUntil(std::chrono::steady_clock::time_point until);
    // Whether a pass that began at start and read n bytes is followed by a pause: not after a
    // pass that found nothing, nor for a while after one that found the driver half full or more
    // (half a chunk; the line discipline holds at most 4 KiB): such a line brings more than
    // 400 KB/s, far beyond a serial line, and would fill the driver in a pause (a pty flooded
    // by a program, which would be slowed down).
    bool GathersAfter(int64_t n, std::chrono::steady_clock::time_point start);
    // Takes the stop request's signal off the event, waiting for it when the flag came first.
    void ConsumeStopEvent();
    // After a loss: closes the port, tells the listener and, when it asks for that, opens the
    // port again every 500 ms. True once the port is open again; false once Close has asked the
    // thread to end.
    bool RecoverFromLoss();
    // One try to open the lost port again, under its own name, then under its alias. 0, or the
    // errno of the failure: the first one that is not ENOENT, if any.
    int TryReopen(LostPort& lost, std::string* pOpenedPath);
    // The by-id alias of the open port; empty when it has none.
    std::string FindAliasOfPort() const;
    // Replaces the port's descriptor, on the reader thread.
    void SetPort(int fd);
    // Notes the alias of the port just opened, and the nodes of its two names.
    void NoteNames();

    CComPortReader& m_r;
    std::thread m_hThread;
    int m_hStopEvent = -1; // eventfd, one for the object's whole life
    int m_nStopEventError = 0;
    int m_hPort = -1;
    int m_nConfigureError = 0;
    // While the reader thread runs, only that thread touches m_hPort and what follows.
    std::string m_strAliasPath; // the by-id alias of the port, found when it was opened
    int m_nLossError = 0;       // the errno of a read that showed the port gone
    NodeId m_nameNodes[2];      // of the name and the alias when the port was last opened
    std::chrono::steady_clock::time_point
        m_fullPass; // the last pass that found the driver half full
};

CComPortReader::CComPortReader() : m_p(std::make_unique<Platform>(*this)) {
    m_p->m_hStopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_p->m_hStopEvent < 0) {
        m_p->m_nStopEventError = errno;
    }
}

CComPortReader::~CComPortReader() {
    Close();
    if (m_p->m_hStopEvent >= 0) {
        close(m_p->m_hStopEvent);
    }
}

bool CComPortReader::IsOpen() const {
    return m_p->m_hPort >= 0;
}

bool CComPortReader::HasThread() const {
    return m_p->m_hThread.joinable();
}

ReopenFailure ClassifyReopenError(int nError) {
    switch (nError) {
    case ENOENT: // the name leads nowhere
    case ENODEV:
    case ENXIO:
    case EIO: // a device node that is there but not ready
        return ReopenFailure::kAway;
    case EACCES:
    case EPERM:
        return ReopenFailure::kSettling;
    default:
        return ReopenFailure::kOther;
    }
}

int32_t CComPortReader::Open(std::u16string strPortName) {
    // The thread first: while one runs, the descriptor is its own.
    if (HasThread() || IsOpen()) {
        return StatusFromErrno(EBUSY); // already open: a second thread would be lost
    }
    const std::string name = Utf16ToUtf8(strPortName);
    m_strDevicePath = u"/dev/" + strPortName;
    Platform& p = *m_p;
    if (p.m_hStopEvent < 0) {
        // A reader that could never be stopped is not started.
        return StatusFromErrno(p.m_nStopEventError);
    }
    if (!IsSafePortName(name)) {
        return StatusFromErrno(EINVAL);
    }
    if (const int err = tty::OpenExclusive("/dev/" + name, &p.m_hPort); err != 0) {
        p.m_hPort = -1;
        return StatusFromErrno(err);
    }
    if (!p.ConfigurePort()) {
        const int32_t code = StatusFromErrno(p.m_nConfigureError);
        Close();
        return code;
    }
    p.m_strAliasPath.clear();
    p.NoteNames();
    try {
        p.m_hThread = std::thread([&p] {
            RaiseThreadPriority();
            p.ReadLoop();
        });
    } catch (const std::system_error& e) {
        const int32_t code = StatusFromErrno(e.code().value());
        Close();
        return code;
    }
    return 0;
}

bool CComPortReader::Platform::ConfigurePort() {
    DCB dcb;
    m_nConfigureError = tty::ReadSettings(m_hPort, &dcb);
    if (m_nConfigureError != 0) {
        return false;
    }
    m_r.SetupDCB(&dcb);
    m_nConfigureError = tty::ApplySettings(m_hPort, dcb);
    if (m_nConfigureError == 0 && m_r.m_bMarkErrors) {
        m_nConfigureError = tty::MarkErrors(m_hPort);
    }
    if (m_nConfigureError != 0) {
        return false;
    }
    int latencyMs = adapter::LatencyTimerMs(m_hPort);
    if (m_r.m_bLowLatency && latencyMs > 1 && adapter::SetLowLatency(m_hPort) == 0) {
        latencyMs = adapter::LatencyTimerMs(m_hPort);
    }
    m_r.m_nLatencyMs.store(latencyMs, std::memory_order_relaxed);
    m_r.m_marks.Reset();
    m_nConfigureError = tty::PurgeInput(m_hPort);
    return m_nConfigureError == 0;
}

void CComPortReader::Close() {
    Platform& p = *m_p;
    if (p.m_hThread.joinable()) {
        m_bStopRequested.store(true, std::memory_order_relaxed);
        const uint64_t one = 1;
        // The counter cannot overflow here; a failed write would leave the thread running, so
        // retry on interruption.
        while (write(p.m_hStopEvent, &one, sizeof one) < 0 && errno == EINTR) {
        }
        p.m_hThread.join();
        m_bStopRequested.store(false, std::memory_order_relaxed);
    }
    if (p.m_hPort >= 0) {
        (void)tty::PurgeInput(p.m_hPort);
        tty::Release(p.m_hPort);
        p.m_hPort = -1;
    }
    std::lock_guard lock(m_csStats);
    ResetCountersLocked();
}

int CComPortReader::ReadLineErrors(LineErrorCounts* pCounts) {
    return m_p->m_hPort >= 0 ? tty::ReadErrorCounts(m_p->m_hPort, pCounts) : EBADF;
}

void CComPortReader::Platform::ReadLoop() {
    m_r.OnStartReading();
    if (m_r.m_pLossListener != nullptr) {
        m_r.m_pLossListener->OnPortOpened();
    }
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
            ConsumeStopEvent();
            return;
        }
        if (count == 2 && fds[1].revents != 0) {
            const auto passStart = std::chrono::steady_clock::now();
            const int64_t n = ReadPass(bHungUp);
            CountPass(n);
            if (bHungUp || (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                if (!RecoverFromLoss()) {
                    return;
                }
                fds[1].fd = m_hPort;
                bHungUp = false;
            } else if (GathersAfter(n, passStart) && !GatherUntil(passStart + kBusyReadGap)) {
                // What came during the pause is read before the end: the stop request limits
                // this last pass to one chunk.
                CountPass(ReadPass(bHungUp));
                return;
            }
        }
    }
}

void CComPortReader::Platform::CountPass(int64_t n) {
    std::lock_guard lock(m_r.m_csStats);
    m_r.m_nBytesReceived += n;
    m_r.m_nWaitCount += 1;
}

bool CComPortReader::Platform::GathersAfter(int64_t n,
                                            std::chrono::steady_clock::time_point start) {
    if (n >= static_cast<int64_t>(tty::kChunkSize / 2)) {
        m_fullPass = start;
        return false;
    }
    return n > 0 && start - m_fullPass >= kFastLineHold;
}

bool CComPortReader::Platform::GatherUntil(std::chrono::steady_clock::time_point until) {
    pollfd stop{m_hStopEvent, POLLIN, 0};
    for (;;) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return true;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec wait{static_cast<time_t>(ns / 1000000000),
                            static_cast<long>(ns % 1000000000)};
        stop.revents = 0;
        const int r = ppoll(&stop, 1, &wait, nullptr);
        if (r > 0) {
            ConsumeStopEvent();
            return false;
        }
        if (r == 0 || errno != EINTR) {
            return true; // the time is up, or no wait is possible: read on
        }
    }
}

void CComPortReader::Platform::ConsumeStopEvent() {
    // The event is one-shot: a signal left behind would stop the next run at once. Close sets
    // the flag just before it signals the event, so when the flag came first, the signal is
    // waited for; an interrupted read is tried again.
    uint64_t value = 0;
    while (read(m_hStopEvent, &value, sizeof value) < 0 && (errno == EAGAIN || errno == EINTR)) {
        const timespec moment{0, 1000000L};
        nanosleep(&moment, nullptr);
    }
}

int64_t CComPortReader::Platform::ReadPass(bool& bHungUp) {
    // Decoding a chunk takes a fraction of a millisecond, so the stop request is still seen at
    // once.
    int64_t n = 0;
    const int err = tty::ReadChunks(m_hPort, [this, &n](const uint8_t* pData, size_t nSize) {
        // The chunk's log texts reach the log as one unit, under one lock.
        const CLogBatchScope batch;
        n += m_r.DeliverChunk(pData, nSize);
        return !m_r.m_bStopRequested.load(std::memory_order_relaxed);
    });
    if (err != 0) {
        m_nLossError = err;
        bHungUp = true; // the other side is gone
    }
    return n;
}

bool CComPortReader::Platform::RecoverFromLoss() {
    const int nError = m_nLossError != 0 ? m_nLossError : EIO; // a hang-up with no errno
    m_nLossError = 0;
    struct stat st {};
    LostPort lost;
    lost.device = fstat(m_hPort, &st) == 0 ? st.st_rdev : 0;
    lost.paths[0] = Utf16ToUtf8(m_r.m_strDevicePath);
    if (m_strAliasPath != lost.paths[0]) {
        lost.paths[1] = m_strAliasPath;
    }
    lost.nodes[0] = m_nameNodes[0];
    lost.nodes[1] = m_nameNodes[1];
    // Closed at once: while a descriptor stays open, a replugged adapter gets another name.
    const int fd = m_hPort;
    SetPort(-1);
    tty::Release(fd);
    CPortLossListener* pListener = m_r.m_pLossListener;
    const bool bReopen = pListener != nullptr && pListener->OnPortLost(nError);

    // Waits for the stop request, trying the port between waits; nothing spins.
    pollfd stop{m_hStopEvent, POLLIN, 0};
    for (;;) {
        stop.revents = 0;
        const int r = poll(&stop, 1, bReopen ? kReopenIntervalMs : -1);
        if (r < 0 && errno != EINTR) {
            // Cannot wait on the stop event: pause instead, and look at the stop flag.
            const timespec pause{0, kReopenIntervalMs * 1000000L};
            nanosleep(&pause, nullptr);
        }
        if (r > 0 || m_r.m_bStopRequested.load(std::memory_order_relaxed)) {
            ConsumeStopEvent();
            return false;
        }
        if (!bReopen || r != 0) {
            continue; // only a full interval leads to a try
        }
        std::string path;
        const int err = TryReopen(lost, &path);
        if (err == 0) {
            m_r.OnStartReading();
            pListener->OnPortBack(path);
            return true;
        }
        pListener->OnReopenFailed(err);
    }
}

int CComPortReader::Platform::TryReopen(LostPort& lost, std::string* pOpenedPath) {
    int result = ENOENT;
    for (size_t i = 0; i < 2; ++i) {
        const std::string& path = lost.paths[i];
        if (path.empty()) {
            continue;
        }
        // Looked at before it is opened: opening raises DTR and RTS on a real port.
        struct stat st {};
        int err = 0;
        LostPort::Refusal& refused = lost.refused[i];
        if (stat(path.c_str(), &st) != 0) {
            err = errno;
            refused = {};
        } else if (!LeadsToAPort(path, st)) {
            err = ENOENT; // as a name that leads nowhere: tried again until it leads to a port
        } else if (IsPtySlave(st.st_rdev) && st.st_rdev == lost.device &&
                   NodeOf(path) == lost.nodes[i]) {
            // The lost pty's number, reached through the same node or link as before: another
            // terminal's now. A link pointed anew is followed.
            err = ENOENT;
        } else if (refused.error != 0 && st.st_rdev == refused.device &&
                   st.st_ino == refused.node) {
            err = refused.error;
        } else if (int fd = -1; (err = tty::OpenExclusive(path, &fd)) == 0) {
            SetPort(fd);
            if (ConfigurePort()) {
                NoteNames();
                *pOpenedPath = path;
                return 0;
            }
            err = m_nConfigureError;
            SetPort(-1);
            tty::Release(fd);
            if (err != EIO && err != ENXIO && err != ENODEV) { // not a device still settling
                refused = {st.st_rdev, st.st_ino, err};
            }
        }
        if (result == ENOENT) {
            result = err;
        }
    }
    return result;
}

std::string CComPortReader::Platform::FindAliasOfPort() const {
    struct stat st {};
    if (fstat(m_hPort, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return {};
    }
    return FindSerialAlias(m_r.m_strAliasFolder, st.st_rdev);
}

void CComPortReader::Platform::NoteNames() {
    // An alias that cannot be found now (udev has not made it yet) is the old one still.
    if (std::string alias = FindAliasOfPort(); !alias.empty()) {
        m_strAliasPath = std::move(alias);
    }
    m_nameNodes[0] = NodeOf(Utf16ToUtf8(m_r.m_strDevicePath));
    m_nameNodes[1] = NodeOf(m_strAliasPath);
}

void CComPortReader::Platform::SetPort(int fd) {
    // Under the lock: ReadLineErrors uses the descriptor from another thread.
    std::lock_guard lock(m_r.m_csStats);
    m_hPort = fd;
}
