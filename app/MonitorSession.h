// One monitoring run of a port, as both front doors start and stop it: the decoder gets the
// speed, the port is opened, and the opened, closed or failed line goes to the log. When the port
// goes away (an adapter unplugged or reset), the session logs the lost line, has the reader try
// the port every 500 ms, and logs the opened line again when it is back. The front door keeps
// only what is its own: widgets and boxes, or options and a status line.
#pragma once

#include "line/LineErrors.h"
#include "line/Varum2.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// What a status display shows, taken at one moment.
struct MonitorSnapshot {
    int64_t nBytesReceived = 0;
    int64_t nWaitCount = 0;
    int64_t nPackets = 0;
    int64_t nCutPackets = 0; // of nPackets, those cut at the length limit
    // When the last packet was reported; the clock's epoch when none was yet.
    std::chrono::steady_clock::time_point lastPacket{};
    int32_t nPeriod = 0;
    double dBreakTime = 0.0;
    double dMainTime = 0.0;
    // The driver's line error counts since the start; bLineErrorsCounted false where the driver
    // keeps none.
    bool bLineErrorsCounted = false;
    LineErrorCounts lineErrors;
};

// The state of the port during a run, as a front door shows it.
struct LineStatus {
    bool bLost = false;  // the port is gone; the reader tries it every 500 ms
    int64_t nLosses = 0; // losses and returns since Start
    int64_t nReturns = 0;
    // Error numbers are the platform's: errno values on Linux, Win32 error codes on Windows.
    int nLostError = 0;          // the error of the last loss
    int64_t nReopenFailures = 0; // failures to reopen that were logged; hotplug ones are not
    int nReopenError = 0;        // the error of the last of them
    // Times the port was told to fail each time it is opened (Windows; the reader then tries it
    // every kQuietReopenIntervalMs until a byte comes), and the error of the last loss then.
    int64_t nFailsAtOnce = 0;
    int nFailsAtOnceError = 0;
    int64_t nReopenTries = 0;    // tries to open the lost port again, quiet ones too
    std::string strReopenedPath; // the path through which the port came back last
};

class CMonitorSession final : private CPortLossListener {
public:
    // The session drives reader, which must outlive it.
    explicit CMonitorSession(CVarum2& reader);
    // Stops a run that is still going.
    ~CMonitorSession();
    CMonitorSession(const CMonitorSession&) = delete;
    CMonitorSession& operator=(const CMonitorSession&) = delete;

    // Opens port (a name as CComPortReader::Open takes it: under /dev on Linux, COM3 on Windows)
    // at speed and starts monitoring; the reader thread logs the opened line before it reads
    // anything. On failure logs the failed line and returns the failure text: the system's
    // reason, then
    // "Failed to start monitoring of port PORT with speed N". Returns an empty text on success.
    // Call only while not running.
    std::u16string Start(std::u16string strPort, int nSpeed);

    // Stops monitoring and logs the closed line, then the line errors (LogLineErrors); nothing
    // when not running.
    void Stop();

    // Logs the "*****" line errors line with the counts since the start, where the driver counts
    // and a count is not 0; reads the counters once more first, while the port answers. Called by
    // Stop after the closed line, and after the line that reports a lost port. Any thread.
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
    // The same as the last Stop left them: the whole of the run it ended, with every byte that
    // the reader thread read before it ended (Snapshot reads 0 once the port is closed). Empty
    // before the first Stop.
    MonitorSnapshot LastRun();

    // Whether a lost port is waited for and opened again (the default), or left closed until
    // Stop. Call only while not running.
    void SetReconnect(bool bReconnect) { m_bReconnect = bReconnect; }
    // Called on the reader thread each time the line status changes; it must return soon and
    // never wait for another thread. Call only while not running.
    void SetLineNotifier(std::function<void()> fnNotify) { m_fnNotify = std::move(fnNotify); }
    // The state of the port, copied under the statistics lock.
    LineStatus GetLineStatus();

private:
    // Reads the driver's error counters into m_lineErrors; call with m_reader.m_csStats held.
    void ReadLineErrorsLocked();
    // A snapshot with the reader's counters given; call with m_reader.m_csStats held.
    MonitorSnapshot SnapshotLocked(const ReaderCounters& counters);

    // The reader's listener, on the reader thread.
    void OnPortOpened() override;
    // The latency line after an opened line, where the adapter's timer is above 1 ms.
    void LogLatencyTimer(const SYSTEMTIME& t);
    bool OnPortLost(int nError) override;
    void OnReopenFailed(int nError) override;
    void OnPortBack(const std::string& path) override;
    void OnPortFailsAtOnce(int nError) override;
    // A failure to reopen that belongs to hotplug and is tried again without a word.
    bool IsQuietReopenError(int nError);
    void Notify();

    CVarum2& m_reader;
    std::u16string m_strPort;
    int m_nSpeed = 0;
    int32_t m_nLastStatus = 0;
    bool m_bRunning = false;
    CLineErrorTally m_lineErrors; // guarded by m_reader.m_csStats
    bool m_bReconnect = true;
    std::function<void()> m_fnNotify;
    LineStatus m_line;         // guarded by m_reader.m_csStats
    MonitorSnapshot m_lastRun; // guarded by m_reader.m_csStats
    // Used by the reader thread alone while a run lasts.
    int m_nSaidError = 0; // the reopen failure logged last since the loss
    std::chrono::steady_clock::time_point m_accessDeniedSince{};
};
