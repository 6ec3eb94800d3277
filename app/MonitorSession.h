// One monitoring run of a port, as both front doors start and stop it: the decoder gets the
// speed, the port is opened, and the opened, closed or failed line goes to the log. The front
// door keeps only what is its own: widgets and boxes, or options and a status line.
#pragma once

#include "line/LineErrors.h"
#include "line/Varum2.h"

#include <cstdint>
#include <string>

// What a status display shows, taken at one moment.
struct MonitorSnapshot {
    int64_t nBytesReceived = 0;
    int64_t nWaitCount = 0;
    int64_t nPackets = 0;
    int32_t nPeriod = 0;
    double dBreakTime = 0.0;
    double dMainTime = 0.0;
    // The driver's line error counts since the start; bLineErrorsCounted false where the driver
    // keeps none.
    bool bLineErrorsCounted = false;
    LineErrorCounts lineErrors;
};

class CMonitorSession {
public:
    // The session drives reader, which must outlive it.
    explicit CMonitorSession(CVarum2& reader);
    // Stops a run that is still going.
    ~CMonitorSession();
    CMonitorSession(const CMonitorSession&) = delete;
    CMonitorSession& operator=(const CMonitorSession&) = delete;

    // Opens port (a name under /dev) at speed and starts monitoring, then logs the opened line.
    // On failure logs the failed line and returns the failure text: the system's reason, then
    // "Failed to start monitoring of port PORT with speed N". Returns an empty text on success.
    // Call only while not running.
    std::u16string Start(std::u16string strPort, int nSpeed);

    // Stops monitoring and logs the closed line, then the line errors (LogLineErrors); nothing
    // when not running.
    void Stop();

    // Logs the "*****" line errors line with the counts since the start, where the driver counts
    // and a count is not 0; reads the counters once more first, while the port answers. Called by
    // Stop after the closed line, and meant for the line that reports a lost port too. Any thread.
    void LogLineErrors();

    bool IsRunning() const { return m_bRunning; }
    const std::u16string& Port() const { return m_strPort; }
    int Speed() const { return m_nSpeed; }
    // The status code of the last Start: 0, or why it failed.
    int32_t LastStatus() const { return m_nLastStatus; }
    // The device path that the last Start tried.
    const std::u16string& DevicePath() const { return m_reader.DevicePath(); }

    // The counters, the line error counts (read afresh from the driver) and the decoder's display
    // values, copied under the statistics lock.
    MonitorSnapshot Snapshot();

private:
    // Reads the driver's error counters into m_lineErrors; call with m_reader.m_csStats held.
    void ReadLineErrorsLocked();

    CVarum2& m_reader;
    std::u16string m_strPort;
    int m_nSpeed = 0;
    int32_t m_nLastStatus = 0;
    bool m_bRunning = false;
    CLineErrorTally m_lineErrors; // guarded by m_reader.m_csStats
};
