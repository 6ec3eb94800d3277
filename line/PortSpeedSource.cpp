#include "line/PortSpeedSource.h"

#include "line/ComPortReader.h"
#include "line/TtyPort.h"
#include "line/WideText.h"

#include <cerrno>
#include <chrono>
#include <poll.h>

namespace {

// After a speed change the UART may be inside a frame, and an adapter may still hold bytes taken
// at the old speed: they are left to arrive for this long and then thrown away.
constexpr int kSettleMs = 20;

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

int CPortSpeedSource::SetSpeed(int nSpeed) {
    // The speed is changed in place; ApplySettings lowers DTR and RTS after it.
    DCB dcb;
    int err = tty::ReadSettings(m_hPort, &dcb);
    if (err == 0) {
        SetListenOnly(&dcb, nSpeed);
        err = tty::ApplySettings(m_hPort, dcb);
    }
    if (err == 0) {
        err = tty::MarkErrors(m_hPort);
    }
    return err;
}

CPortSpeedSource::Heard CPortSpeedSource::Collect(CSampleCollector& collector,
                                                  Clock::time_point end, int* pLost) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return Heard::kDwellOver;
        }
        pollfd fds[2] = {{m_hPort, POLLIN, 0}, {m_hStop, POLLIN, 0}};
        const int r = poll(fds, m_hStop >= 0 ? 2 : 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) {
            *pLost = errno;
            return Heard::kDwellOver;
        }
        if (r > 0 && (fds[1].revents & POLLIN) != 0) {
            return Heard::kStopped;
        }
        if (r <= 0 || fds[0].revents == 0) {
            continue;
        }
        const int err = tty::ReadChunks(m_hPort, [&collector](const uint8_t* pData, size_t nSize) {
            collector.AddChunk(pData, nSize);
            return !collector.Enough();
        });
        if (err != 0) {
            // The other side is gone (0 or EIO): every later speed reports it at once too.
            *pLost = EIO;
            return Heard::kDwellOver;
        }
        if (collector.Enough()) {
            return Heard::kDwellOver;
        }
    }
}

bool CPortSpeedSource::Listen(int nSpeed, const ListenLimits& limits, SpeedSample* pSample) {
    *pSample = SpeedSample();
    if (m_hPort < 0) {
        pSample->nError = EBADF;
        return true;
    }
    if (const int err = SetSpeed(nSpeed); err != 0) {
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
    int lost = 0;
    if (Collect(collector, start + std::chrono::milliseconds(limits.nDwellMs), &lost) ==
        Heard::kStopped) {
        return false;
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
