// The port as the source of the speed detection: opened once, read-only and exclusive, with DTR
// and RTS low, and set to each speed in turn without being closed in between (each open would
// raise DTR and RTS for a moment). Listens with the error marks on, reading on the calling
// thread; nothing is ever written to the port.
#pragma once

#include "line/SpeedDetector.h"

#include <chrono>
#include <string>

class CPortSpeedSource final : public CSpeedSource {
public:
    // hStop: a descriptor that turns readable when listening must end at once (-1 for none).
    explicit CPortSpeedSource(int hStop) : m_hStop(hStop) {}
    ~CPortSpeedSource();
    CPortSpeedSource(const CPortSpeedSource&) = delete;
    CPortSpeedSource& operator=(const CPortSpeedSource&) = delete;

    // Opens "/dev/" + strPortName; the name is checked as CComPortReader::Open checks it.
    // Returns 0 or an errno value.
    int Open(const std::u16string& strPortName);

    bool Listen(int nSpeed, const ListenLimits& limits, SpeedSample* pSample) override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Heard { kDwellOver, kStopped };

    // Waits up to nMs for the stop descriptor alone; false when it turned readable.
    bool Pause(int nMs) const;
    // Puts the monitor's line into effect at nSpeed, with the error marks on; 0 or the errno.
    int SetSpeed(int nSpeed);
    // Hands what arrives to collector until end, until it has enough, or until the other side is
    // gone (*pLost set); kStopped when the stop descriptor turned readable.
    Heard Collect(CSampleCollector& collector, Clock::time_point end, int* pLost);

    int m_hStop;
    int m_hPort = -1;
};
