// --metrics FILE while monitoring: the run's metrics written whole (app/MetricsReporter.h) when
// monitoring starts, every 5 seconds, at every loss and return of the port (the loop that wakes
// for those calls WriteNow), and at the end. A file that cannot be written is said on the status
// line's channel once per reason, and once more when writing works again; monitoring goes on.
#pragma once

#include "app/MetricsReporter.h"
#include "cli/Options.h"
#include "cli/StatusLine.h"

#include <chrono>
#include <optional>
#include <string>

class CMetricsOutput {
public:
    static constexpr auto kInterval = std::chrono::seconds(5);

    // The writers whose lost bytes are counted and the tap whose readers and drops are (each
    // may be null).
    struct Writers {
        const CLogWriter* pLog = nullptr;
        const CLogWriter* pPcap = nullptr;
        const CTapServer* pTap = nullptr;
    };
    // The metrics file as an output of the run: pOutputs opens it; null for a file of its own.
    struct File {
        CRunOutputs* pOutputs = nullptr;
        CRunOutputs::Id id = -1;
    };

    // Nothing is written unless options ask for a metrics file.
    CMetricsOutput(const Options& options, CMonitorSession& session, Writers writers, File file,
                   CStatusLine& status);

    // The first write, once monitoring has started. False when the file cannot be written: the
    // run then ends, as it does for a log that cannot be opened.
    bool Begin();
    // Writes now.
    void WriteNow();
    // Writes when the interval has passed since the last write.
    void WriteIfDue();
    // How long the caller may wait before WriteIfDue has something to do, in ms; -1: no limit.
    int MsUntilDue() const;
    // The end, once the session has stopped and the log and pcap file are closed: writes the
    // counts of the whole run (CMonitorSession::LastRun: closing the port sets the reader's
    // counters to 0) and the text and data that the closed writers lost, with the port no longer
    // up. They equal what the log and the exit messages say.
    void WriteLast();

private:
    // Writes sample, or a new one.
    void Write(const std::optional<MetricsSample>& sample = std::nullopt);

    std::optional<CMetricsReporter> m_reporter;
    CStatusLine& m_status;
    std::chrono::steady_clock::time_point m_due{};
    int m_nSaidError = 0; // the failure said last; 0 while writing works
};

// The port's name in the by-id folder: the rest of a "serial/by-id/" name, or the alias that the
// folder holds for the kernel name; empty when it has none.
std::string ByIdName(const Options& options);
