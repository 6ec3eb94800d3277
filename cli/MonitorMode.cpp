#include "app/LineErrorText.h"
#include "app/MonitorSession.h"
#include "app/MonitorText.h"
#include "cli/MetricsOutput.h"
#include "cli/Modes.h"
#include "cli/PortEvents.h"
#include "line/StatusCode.h"
#include "line/Varum2.h"
#include "line/WideText.h"

#include <algorithm>
#include <cstdio>

using platform::Waitable;

namespace {

// Says why the port could not be opened, and what to do about it.
void SayStartFailure(const Options& options, CMonitorSession& session, CStatusLine& status) {
    const int error = ErrnoFromStatus(session.LastStatus());
    status.Message("cannot open the port %s: %s", Utf16ToUtf8(session.DevicePath()).c_str(),
                   error != 0 ? GetErrnoTextLocal(error).c_str() : "unknown reason");
    status.Message("Failed to start monitoring of port %s with speed %d", options.port.c_str(),
                   options.speed);
    if (const char* advice = platform::PortAdvice(error)) {
        status.Message("%s", advice);
    }
}

// The counters on the status line of a terminal.
void ShowCounters(const Options& options, const LineStatus& line, CMonitorSession& session,
                  CStatusLine& status) {
    if (line.bLost) {
        status.Show(options.port + ": port lost, waiting");
        return;
    }
    const MonitorSnapshot s = session.Snapshot();
    char text[256];
    std::snprintf(text, sizeof text, "%s: %lld bytes received, wait count %lld, %lld packets, %s",
                  options.port.c_str(), static_cast<long long>(s.nBytesReceived),
                  static_cast<long long>(s.nWaitCount), static_cast<long long>(s.nPackets),
                  FormatLineErrorStatus(s.bLineErrorsCounted, s.lineErrors).c_str());
    status.Show(text);
}

// How long the watch may sleep: half a second for a terminal's counters; without a terminal the
// line errors are told at most once a minute, so it wakes for that; sooner when metrics are due.
int WatchTimeout(const CStatusLine& status, bool bLineWake, const CMetricsOutput& metrics) {
    int timeout = status.Enabled() || !bLineWake ? 500 : kErrorReportMs;
    if (const int due = metrics.MsUntilDue(); due >= 0) {
        timeout = std::min(timeout, due);
    }
    return timeout;
}

// The losses and returns that the metrics file has shown.
struct MetricsShown {
    int64_t nLosses = 0;
    int64_t nReturns = 0;
};

// Writes the metrics at once after a loss or a return, otherwise when they are due.
void KeepMetrics(const LineStatus& line, MetricsShown& shown, CMetricsOutput& metrics) {
    if (line.nLosses != shown.nLosses || line.nReturns != shown.nReturns) {
        metrics.WriteNow();
        shown.nLosses = line.nLosses;
        shown.nReturns = line.nReturns;
    } else {
        metrics.WriteIfDue();
    }
}

// Watches the running session until the end request, the reader's end (readerGone), a log that
// can never be written again, or a loss without reconnecting, and keeps the metrics written; at
// the end stops the session, closes the files (closeFiles) and writes the last metrics. Returns
// the exit status.
int Watch(const Options& options, Waitable endRequest, Waitable readerGone, CLogWatch& watch,
          CStatusLine& status, CMonitorSession& session, platform::CWakeup& lineWake,
          CMetricsOutput& metrics, const std::function<void()>& closeFiles) {
    const bool bLineWake = lineWake.Get() != platform::kNone;
    CPortEvents events(status, options.port, Utf16ToUtf8(session.DevicePath()), options.reconnect);
    const Waitable waits[5] = {endRequest, watch.Event(), lineWake.Get(), watch.ReopenRequest(),
                               readerGone};
    int result = 0;
    MetricsShown shown;
    for (;;) {
        const unsigned ready =
            platform::WaitAny(waits, 5, WatchTimeout(status, bLineWake, metrics));
        if ((ready & 1u) != 0 && platform::EndRequested(endRequest)) {
            watch.Ending();
            break;
        }
        // Before the health: a write that failed because the reader has gone is no failure.
        if ((ready & 16u) != 0) {
            watch.Ending();
            break;
        }
        if ((ready & 8u) != 0) {
            watch.TakeReopen();
        }
        if ((ready & 2u) != 0 && !watch.Check()) {
            result = 1;
            break;
        }
        lineWake.Take();
        const LineStatus line = session.GetLineStatus();
        events.SayLineEvents(line);
        KeepMetrics(line, shown, metrics);
        if (!options.reconnect && events.LossSaid()) {
            result = 1;
            break;
        }
        if (!status.Enabled()) {
            events.SayLineErrors(session, false);
        } else {
            ShowCounters(options, line, session, status);
        }
    }
    status.End();
    session.Stop();
    if (closeFiles) {
        closeFiles();
    }
    metrics.WriteLast();
    if (!status.Enabled()) {
        events.SayLineErrors(session, true);
    }
    return result;
}

} // namespace

int RunMonitor(const Options& options, Waitable endRequest, CLogWatch& watch, CStatusLine& status,
               CPacketSink* pPackets, Waitable readerGone, MetricsSources sources) {
    CVarum2 reader;
    reader.SetMarkErrors(options.markErrors);
    reader.SetLowLatency(options.lowLatency);
    reader.SetPacketSink(pPackets);
    reader.SetAliasFolder(options.byIdFolder);
    CMonitorSession session(reader);
    session.SetReconnect(options.reconnect);
    // The reader thread wakes the loop through it when the port goes or comes back.
    platform::CWakeup lineWake;
    if (lineWake.Get() != platform::kNone) {
        session.SetLineNotifier([&lineWake] { lineWake.Raise(); });
    }
    if (!session.Start(Utf8ToUtf16(options.port), options.speed).empty()) {
        SayStartFailure(options, session, status);
        return 1;
    }
    CMetricsOutput metrics(options, session, {sources.pLog, sources.pPcap, sources.pTap},
                           {sources.pOutputs, sources.metrics}, status);
    if (!metrics.Begin()) {
        session.Stop();
        return 1;
    }
    return Watch(options, endRequest, readerGone, watch, status, session, lineWake, metrics,
                 sources.closeFiles);
}
