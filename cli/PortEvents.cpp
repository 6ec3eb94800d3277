/*
 * Turns the port's state into messages on the status line. SayLineEvents keeps its own counts of
 * losses, returns and reopen failures, compares them with those in LineStatus and says only what
 * is new. SayLineErrors takes a snapshot of the session and tells the driver's line error counts
 * when they have changed, rate-limited unless bFinal.
 */
#include "cli/PortEvents.h"

#include "app/MonitorText.h"
#include "line/ComPortReader.h"
#include "line/WideText.h"

void CPortEvents::SayLineEvents(const LineStatus& line) {
    const char* port = m_port.c_str();
    for (;;) {
        // Equal counts mean the port was open at the last message, so a loss is said next. For
        // example, with 1 loss and 1 return said and the line at 2 and 2, the loop says loss 2,
        // then return 2, then stops.
        if (m_nLosses == m_nReturns) { // open when last said
            if (m_nLosses == line.nLosses) {
                return;
            }
            ++m_nLosses;
            m_status.Message("port %s lost: %s%s", port, GetErrnoTextLocal(line.nLostError).c_str(),
                             m_bReconnect ? "; waiting for it to come back" : "");
            continue;
        }
        // Reached only while a loss is unanswered; a jump in the count gives one message with the
        // latest error.
        if (m_nReopenFailures < line.nReopenFailures) {
            m_nReopenFailures = line.nReopenFailures;
            m_status.Message("port %s cannot be reopened: %s; still trying", port,
                             GetErrnoTextLocal(line.nReopenError).c_str());
        }
        if (m_nFailsAtOnce < line.nFailsAtOnce) {
            m_nFailsAtOnce = line.nFailsAtOnce;
            m_status.Message("port %s fails each time it is opened: %s; still trying, every %d s",
                             port, GetErrnoTextLocal(line.nFailsAtOnceError).c_str(),
                             kQuietReopenIntervalMs / 1000);
        }
        // No return yet: the port is still lost, so stop here.
        if (m_nReturns == line.nReturns) {
            return;
        }
        ++m_nReturns;
        // Named when the port came back under another name (its by-id alias).
        const std::string through = line.strReopenedPath != m_devicePath
                                        ? " (through " + line.strReopenedPath + ")"
                                        : std::string();
        m_status.Message("port %s back%s, monitoring again", port, through.c_str());
    }
}

void CPortEvents::SayLineErrors(CMonitorSession& session, bool bFinal) {
    const auto now = std::chrono::steady_clock::now();
    // A default time point means nothing has been told yet, so the first change is told at once.
    if (!bFinal && m_toldAt != std::chrono::steady_clock::time_point{} &&
        now - m_toldAt < std::chrono::milliseconds(kErrorReportMs)) {
        return;
    }
    const MonitorSnapshot s = session.Snapshot();
    if (!s.bLineErrorsCounted || s.lineErrors == m_toldErrors) {
        return;
    }
    m_toldErrors = s.lineErrors;
    m_toldAt = now;
    const LineErrorCounts& c = s.lineErrors;
    m_status.Message("port %s line errors since the start: framing %lld, parity %lld, overrun "
                     "%lld, buffer overrun %lld, breaks %lld",
                     m_port.c_str(), static_cast<long long>(c.nFrame),
                     static_cast<long long>(c.nParity), static_cast<long long>(c.nOverrun),
                     static_cast<long long>(c.nBufferOverrun), static_cast<long long>(c.nBreak));
}
