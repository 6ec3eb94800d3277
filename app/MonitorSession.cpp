/*
 * Runs one monitoring session over a CVarum2 reader. Start opens the port and starts the line
 * error tally. Stop takes a last error reading, closes the port and keeps the run's final
 * snapshot. The CPortLossListener callbacks run on the reader thread: they log losses, failed
 * reopens and returns, and keep LineStatus up to date. m_line, m_lineErrors and m_lastRun are
 * shared under the reader's m_csStats, and the notifier is called after each change, outside that
 * lock.
 */
#include "app/MonitorSession.h"

#include "app/LineErrorText.h"
#include "app/MonitorText.h"
#include "line/LogSink.h"
#include "line/SystemTime.h"

#include <mutex>

namespace {

// While udev gives a new device node its group, opening it is denied for a moment.
constexpr auto kAccessSettlingTime = std::chrono::seconds(5);

} // namespace

CMonitorSession::CMonitorSession(CVarum2& reader) : m_reader(reader) {
    // Registers itself as the reader's loss listener; the destructor clears this only after Stop.
    m_reader.SetLossListener(this);
}

CMonitorSession::~CMonitorSession() {
    Stop();
    m_reader.SetLossListener(nullptr);
}

std::u16string CMonitorSession::Start(std::u16string strPort, int nSpeed) {
    m_strPort = std::move(strPort);
    m_nSpeed = nSpeed;
    // The reader gets the speed before Open.
    m_reader.m_nBaudRate = nSpeed;
    {
        std::lock_guard lock(m_reader.m_csStats);
        // Reset under the lock, because GetLineStatus may read m_line from another thread.
        m_line = LineStatus{};
    }
    m_nLastStatus = m_reader.Open(m_strPort);
    // On failure m_bRunning stays false, so a later Stop does nothing.
    if (m_nLastStatus != 0) {
        SYSTEMTIME t{};
        systime::GetLocalTime(&t);
        std::u16string text = FormatFailureText(m_nLastStatus, m_strPort, nSpeed);
        WriteLog(FormatFailedLine(t, text));
        return text;
    }
    m_bRunning = true;
    {
        std::lock_guard lock(m_reader.m_csStats);
        LineErrorCounts counts;
        const int err = m_reader.ReadLineErrors(&counts);
        // Gives the tally its first reading and status; later readings go through Update, and
        // counts are reported relative to this start.
        m_lineErrors.Begin(err, counts);
    }
    return {};
}

void CMonitorSession::OnPortOpened() {
    // On the reader thread, before its first read: a line that is busy already cannot put the
    // line of a byte before this one.
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    WriteLog(FormatOpenedLine(t, m_strPort, m_nSpeed));
    LogLatencyTimer(t);
}

void CMonitorSession::LogLatencyTimer(const SYSTEMTIME& t) {
    // Logged only above 1 ms. For example, a 16 ms timer gives a line and a 1 ms timer gives none.
    if (const int ms = m_reader.LatencyTimerMs(); ms > 1) {
        WriteLog(FormatLatencyLine(t, m_strPort, ms));
    }
}

void CMonitorSession::Stop() {
    if (!m_bRunning) {
        return;
    }
    {
        std::lock_guard lock(m_reader.m_csStats);
        ReadLineErrorsLocked(); // the last reading: the port is about to close
    }
    // The port is closed before m_bRunning is cleared.
    m_reader.Close();
    m_bRunning = false;
    {
        // Taken after Close, so the counters cover every byte the reader thread read in the run.
        const ReaderCounters counters = m_reader.LastRunCounters();
        std::lock_guard lock(m_reader.m_csStats);
        m_lastRun = SnapshotLocked(counters);
    }
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    WriteLog(FormatClosedLine(t, m_strPort, m_nSpeed));
    LogLineErrors();
}

void CMonitorSession::ReadLineErrorsLocked() {
    LineErrorCounts counts;
    const int err = m_reader.ReadLineErrors(&counts);
    // Each reading goes to the tally together with its status, so a failed read is passed on as
    // well.
    m_lineErrors.Update(err, counts);
}

void CMonitorSession::LogLineErrors() {
    CLineErrorTally tally;
    {
        std::lock_guard lock(m_reader.m_csStats);
        ReadLineErrorsLocked();
        // The tally is copied under the lock, then formatted and logged outside it, so no log
        // write happens while the statistics lock is held.
        tally = m_lineErrors;
    }
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    const std::u16string line = FormatLineErrorsLine(t, m_strPort, tally);
    if (!line.empty()) {
        WriteLog(line);
    }
}

MonitorSnapshot CMonitorSession::Snapshot() {
    std::lock_guard lock(m_reader.m_csStats);
    // The live counters, read from the reader's fields under the same lock.
    return SnapshotLocked({m_reader.m_nBytesReceived, m_reader.m_nWaitCount});
}

MonitorSnapshot CMonitorSession::LastRun() {
    std::lock_guard lock(m_reader.m_csStats);
    return m_lastRun;
}

MonitorSnapshot CMonitorSession::SnapshotLocked(const ReaderCounters& counters) {
    MonitorSnapshot s;
    s.nBytesReceived = counters.nBytesReceived;
    s.nWaitCount = counters.nWaitCount;
    s.nPeriod = m_reader.m_nPeriod;
    s.dBreakTime = m_reader.m_dBreakTime;
    s.dMainTime = m_reader.m_dMainTime;
    // Every snapshot reads the driver again, so Snapshot also advances m_lineErrors.
    ReadLineErrorsLocked();
    s.bLineErrorsCounted = m_lineErrors.Counted();
    s.lineErrors = m_lineErrors.Since();
    // The decoder's counts are atomics of the reader thread; read here, they belong to the
    // same moment as the counters above.
    s.nPackets = m_reader.m_nPacketCount.load(std::memory_order_relaxed);
    s.nCutPackets = m_reader.m_nCutCount.load(std::memory_order_relaxed);
    // The stored ticks become a time_point; 0 ticks gives the clock's epoch, which Sample treats
    // as "no packet yet".
    s.lastPacket = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
        m_reader.m_nLastPacketTicks.load(std::memory_order_relaxed)));
    return s;
}

LineStatus CMonitorSession::GetLineStatus() {
    std::lock_guard lock(m_reader.m_csStats);
    return m_line;
}

void CMonitorSession::Notify() {
    if (m_fnNotify) {
        m_fnNotify();
    }
}

// The order is: the lost line, the line error counts, the state change under the lock, then the
// notifier. The result tells the reader whether to wait for the port again.
bool CMonitorSession::OnPortLost(int nError) {
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    WriteLog(FormatLostLine(t, m_strPort, nError));
    // The counts so far: a port that is gone answers no more.
    LogLineErrors();
    {
        std::lock_guard lock(m_reader.m_csStats);
        m_line.bLost = true;
        m_line.nLosses += 1;
        m_line.nLostError = nError;
        m_line.nReopenError = 0;
    }
    // Cleared, so the first reopen failure after this loss is logged even if its error matches one
    // logged before.
    m_nSaidError = 0;
    // Restarts the settling window for this loss.
    m_accessDeniedSince = {};
    Notify();
    return m_bReconnect;
}

bool CMonitorSession::IsQuietReopenError(int nError) {
    // The platform's reader knows what its error numbers mean.
    const ReopenFailure kind = ClassifyReopenError(nError);
    // Any error that is not a settling one closes the window: a kAway error stays quiet, and every
    // other error is logged.
    if (kind != ReopenFailure::kSettling) {
        m_accessDeniedSince = {};
        return kind == ReopenFailure::kAway;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first settling error starts the window, and errors stay quiet for 5 s. For example, with
    // a denial first seen at 0 s, a denial at 2 s is quiet and one at 6 s is logged.
    if (m_accessDeniedSince == std::chrono::steady_clock::time_point{}) {
        m_accessDeniedSince = now;
    }
    return now - m_accessDeniedSince < kAccessSettlingTime;
}

void CMonitorSession::OnReopenFailed(int nError) {
    {
        std::lock_guard lock(m_reader.m_csStats);
        // Every try is counted, quiet or not.
        m_line.nReopenTries += 1;
    }
    // The same error twice in a row is logged once, and only the logged failures reach
    // nReopenFailures below.
    if (IsQuietReopenError(nError) || nError == m_nSaidError) {
        return;
    }
    m_nSaidError = nError;
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    WriteLog(FormatReopenFailedLine(t, m_strPort, nError));
    {
        std::lock_guard lock(m_reader.m_csStats);
        m_line.nReopenFailures += 1;
        m_line.nReopenError = nError;
    }
    Notify();
}

void CMonitorSession::OnPortBack(const std::string& path) {
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    WriteLog(FormatOpenedLine(t, m_strPort, m_nSpeed));
    LogLatencyTimer(t); // a replugged adapter starts with its own timer again
    {
        std::lock_guard lock(m_reader.m_csStats);
        // A replugged adapter counts afresh: its first reading starts a new stretch at once.
        ReadLineErrorsLocked();
        m_line.bLost = false;
        m_line.nReturns += 1;
        // The open that succeeded also counts as a try.
        m_line.nReopenTries += 1;
        m_line.strReopenedPath = path;
    }
    Notify();
}

void CMonitorSession::OnPortFailsAtOnce(int nError) {
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    WriteLog(FormatFailsAtOnceLine(t, m_strPort, nError));
    {
        std::lock_guard lock(m_reader.m_csStats);
        // Counted and noted under the lock, then reported through the notifier.
        m_line.nFailsAtOnce += 1;
        m_line.nFailsAtOnceError = nError;
    }
    Notify();
}
