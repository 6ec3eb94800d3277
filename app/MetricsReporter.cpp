/*
 * Takes one MetricsSample from the session, the log and pcap writers and the optional tap, and
 * hands its text to the metrics file. Write() samples and writes in one step; Write(sample) writes
 * a sample already taken.
 */
#include "app/MetricsReporter.h"

#include "version.h"

CMetricsReporter::CMetricsReporter(CMonitorSession& session, const CLogWriter* pLog,
                                   const CLogWriter* pPcap, CMetricsFile file, std::string port,
                                   std::string byId)
    : m_session(session), m_pLog(pLog), m_pPcap(pPcap), m_file(std::move(file)),
      m_strPort(std::move(port)), m_strById(std::move(byId)),
      m_start(std::chrono::steady_clock::now()) {}

MetricsSample CMetricsReporter::Sample() {
    MetricsSample s;
    s.strPort = m_strPort;
    s.strById = m_strById;
    s.strVersion = VARUM2_VERSION_DOTTED;
    s.nSpeed = m_session.Speed();
    // Once the session has stopped, its last run: the port's counters are 0 then.
    s.counts = m_session.IsRunning() ? m_session.Snapshot() : m_session.LastRun();
    const LineStatus line = m_session.GetLineStatus();
    // The port counts as up only while the run lasts and the port is not lost.
    s.bPortUp = m_session.IsRunning() && !line.bLost;
    s.nLosses = line.nLosses;
    const auto now = std::chrono::steady_clock::now();
    // A lastPacket at the clock's epoch means no packet yet, so the age counts from construction.
    // For example, with the reporter made at 100 s and no packet, a sample at 130 s gives 30.
    const auto since = s.counts.lastPacket == std::chrono::steady_clock::time_point{}
                           ? m_start
                           : s.counts.lastPacket;
    s.dSinceLastPacket = std::chrono::duration<double>(now - since).count();
    s.nLogBytesLost = m_pLog != nullptr ? m_pLog->Health().bytesLost : 0;
    s.nPcapBytesLost = m_pPcap != nullptr ? m_pPcap->Health().bytesLost : 0;
    // Tap series appear only after SetTap has been given a tap.
    if (m_pTap != nullptr) {
        s.bTap = true;
        s.tap = m_pTap->Counts();
    }
    // The wall clock gives Unix time here; the steady clock above is used only for intervals.
    s.dWrittenAt =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s;
}

int CMetricsReporter::Write() {
    return Write(Sample());
}

int CMetricsReporter::Write(const MetricsSample& sample) {
    return m_file.Write(FormatMetrics(sample));
}
