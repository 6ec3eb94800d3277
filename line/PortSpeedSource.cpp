#include "line/PortSpeedSource.h"

#include "line/ComPortReader.h"
#include "line/TtyPort.h"
#include "line/WideText.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// After a speed change the UART may be inside a frame, and an adapter may still hold bytes taken
// at the old speed: they are left to arrive for this long and then thrown away.
constexpr int kSettleMs = 20;

// The monitor's line, 8N1 without flow control, at the given speed.
DCB LineSettings(DCB d, int speed) {
    d.BaudRate = speed;
    d.fBinary = 1;
    d.fParity = 0; // tty::MarkErrors turns INPCK on
    d.fOutxCtsFlow = 0;
    d.fOutxDsrFlow = 0;
    d.fDtrControl = DTR_CONTROL_DISABLE;
    d.fDsrSensitivity = 0;
    d.fOutX = 0;
    d.fInX = 0;
    d.fErrorChar = 0;
    d.fNull = 0;
    d.fRtsControl = RTS_CONTROL_DISABLE;
    d.fAbortOnError = 0;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    return d;
}

} // namespace

CPortSpeedSource::~CPortSpeedSource() {
    if (m_hPort >= 0) {
        (void)tty::PurgeInput(m_hPort);
        tty::Release(m_hPort);
    }
}

int CPortSpeedSource::Open(const std::u16string& strPortName) {
    const std::string name = Utf16ToUtf8(strPortName);
    if (m_hPort >= 0) {
        return EBUSY;
    }
    if (!IsSafePortName(name)) {
        return EINVAL;
    }
    if (const int err = tty::OpenExclusive("/dev/" + name, &m_hPort); err != 0) {
        m_hPort = -1;
        return err;
    }
    return 0;
}

bool CPortSpeedSource::Pause(int nMs) const {
    if (m_hStop < 0) {
        pollfd none{-1, 0, 0};
        (void)poll(&none, 1, nMs);
        return true;
    }
    pollfd p{m_hStop, POLLIN, 0};
    return poll(&p, 1, nMs) <= 0 || (p.revents & POLLIN) == 0;
}

bool CPortSpeedSource::Listen(int nSpeed, const ListenLimits& limits, SpeedSample* pSample) {
    *pSample = SpeedSample();
    if (m_hPort < 0) {
        pSample->nError = EBADF;
        return true;
    }
    // The speed is changed in place; ApplySettings lowers DTR and RTS after it.
    DCB dcb;
    int err = tty::ReadSettings(m_hPort, &dcb);
    if (err == 0) {
        err = tty::ApplySettings(m_hPort, LineSettings(dcb, nSpeed));
    }
    if (err == 0) {
        err = tty::MarkErrors(m_hPort);
    }
    if (err != 0) {
        pSample->nError = err;
        // A port that went away between two speeds answers so; a speed it does not take, not.
        pSample->bLost = err == EIO || err == ENXIO || err == ENODEV;
        return true;
    }
    if (!Pause(kSettleMs)) {
        return false;
    }
    (void)tty::PurgeInput(m_hPort);

    CSampleCollector collector(limits);
    CLineErrorTally errors;
    LineErrorCounts counts;
    errors.Begin(tty::ReadErrorCounts(m_hPort, &counts), counts);
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(limits.nDwellMs);
    int lost = 0;
    bool done = false;
    while (!done) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd fds[2] = {{m_hPort, POLLIN, 0}, {m_hStop, POLLIN, 0}};
        const int r = poll(fds, m_hStop >= 0 ? 2 : 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) {
            lost = errno;
            break;
        }
        if (r > 0 && (fds[1].revents & POLLIN) != 0) {
            return false;
        }
        if (r <= 0 || fds[0].revents == 0) {
            continue;
        }
        for (;;) {
            uint8_t chunk[4096];
            const ssize_t got = read(m_hPort, chunk, sizeof chunk);
            if (got > 0) {
                collector.AddChunk(chunk, static_cast<size_t>(got));
                if (collector.Enough()) {
                    done = true;
                    break;
                }
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                // The other side is gone (0 or EIO): every later speed reports it at once too.
                lost = EIO;
                done = true;
            }
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    errors.Update(tty::ReadErrorCounts(m_hPort, &counts), counts);
    *pSample = std::move(collector.Sample());
    pSample->nError = lost;
    pSample->bLost = lost != 0;
    pSample->bCounted = errors.Counted();
    pSample->counts = errors.Since();
    pSample->dSeconds = seconds;
    return true;
}
