// The metrics of one monitoring run in a file for Prometheus's exporters: what the session, the
// log writer and the pcap writer count, sampled at one moment (MetricsText.h names the series)
// and written whole (MetricsFile.h). The front door calls Write every few seconds, whenever the
// line status changes, and at the end; the reporter keeps no thread of its own.
#pragma once

#include "app/LogWriter.h"
#include "app/MetricsFile.h"
#include "app/MetricsText.h"
#include "app/MonitorSession.h"

#include <chrono>
#include <string>

class CMetricsReporter {
public:
    // session and the writers of the log and the pcap file (each nullptr where there is none)
    // must outlive the reporter. file is where the metrics go; port is the port as given; byId
    // its by-id name or empty. The run's start is now.
    CMetricsReporter(CMonitorSession& session, const CLogWriter* pLog, const CLogWriter* pPcap,
                     CMetricsFile file, std::string port, std::string byId);

    // The metrics now.
    MetricsSample Sample();
    // Samples and replaces the file. Returns 0 or the system's error number (CMetricsFile).
    int Write();
    // Replaces the file with sample's text.
    int Write(const MetricsSample& sample);

    const std::string& Path() const { return m_file.Path(); }
    // The tap whose counts the metrics show (it must outlive the reporter); none by default.
    void SetTap(const CTapServer* pTap) { m_pTap = pTap; }
    // What the outputs refused the last write for (kOutputRefused), naming both files.
    std::string Breach() const { return m_file.Breach(); }

private:
    CMonitorSession& m_session;
    const CLogWriter* m_pLog;
    const CLogWriter* m_pPcap;
    const CTapServer* m_pTap = nullptr;
    CMetricsFile m_file;
    std::string m_strPort;
    std::string m_strById;
    std::chrono::steady_clock::time_point m_start;
};
