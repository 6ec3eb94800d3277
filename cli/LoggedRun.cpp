#include "app/AppInfo.h"
#include "app/MonitorText.h"
#include "app/PacketTee.h"
#include "app/RunOutputs.h"
#include "cli/Help.h"
#include "cli/Modes.h"
#include "line/LogSink.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

using platform::Waitable;

namespace {

// Where a file given as an option goes, as messages name it.
std::string FileName(const std::string& path, bool bStdout) {
    if (bStdout) {
        return "on standard output";
    }
    return path.empty() ? "''" : path;
}

// What a log or pcap file named by a path may be, and what standard output may be as one.
constexpr unsigned kNamedOutput = kAllowRegular | kAllowFifo | kAllowNull;
constexpr unsigned kStreamOutput =
    kAllowRegular | kAllowFifo | kAllowPipe | kAllowSocket | kAllowNull;

// The run's outputs as the outputs know them.
struct OutputIds {
    CRunOutputs::Id log = -1;
    CRunOutputs::Id pcap = -1;
    CRunOutputs::Id metrics = -1;
    CRunOutputs::Id tap = -1;
};

// Tells the outputs of the run what it reads and what it writes. The log on standard output may
// be the terminal that a person reads (never the port: that is what the run reads); the pcap
// records are for a program, not for a terminal.
OutputIds AddOutputs(const Options& options, const std::string& logPath, CRunOutputs& outputs) {
    if (options.mode == Mode::Replay) {
        outputs.AddInput("the capture", options.replayPath);
    } else if (const std::string port = platform::PortDevicePath(options.port); !port.empty()) {
        outputs.AddInput("the port", port);
    }
    OutputIds ids;
    ids.log = options.logPath == "-"
                  ? outputs.AddStandardOutput("the log", kStreamOutput | kAllowTerminal)
                  : outputs.AddPath("the log", logPath, kNamedOutput);
    if (options.pcapPath) {
        ids.pcap = *options.pcapPath == "-"
                       ? outputs.AddStandardOutput("the pcap file", kStreamOutput)
                       : outputs.AddPath("the pcap file", *options.pcapPath, kNamedOutput);
    }
    if (options.tapPath) {
        ids.tap = outputs.AddSocket("the tap socket", *options.tapPath);
    }
    if (options.metricsPath && options.mode == Mode::Monitor) {
        ids.metrics = outputs.AddPath("the metrics file", *options.metricsPath, kAllowRegular);
    }
    return ids;
}

// Sets the log up and installs it as the sink of log text. The log is the product: one that
// cannot be written is found out now, before a port is opened. False when it cannot.
bool OpenLog(const Options& options, Waitable endRequest, CLogWriter& log, CStatusLine& status,
             const std::string& path, CRunOutputs& outputs, CRunOutputs::Id id) {
    const bool bToStdout = options.logPath == "-";
    if (bToStdout) {
        if (const int error = platform::LockStdoutFile(); error != 0) {
            LogHealth h;
            h.error = error;
            h.inUse = error == EWOULDBLOCK;
            status.Message("cannot write the log on standard output: %s",
                           LogFailureReason(h).c_str());
            return false;
        }
        log.UseDescriptor(1, platform::IsTerminal(1) ? &status : nullptr);
    } else {
        log.SetOutput(outputs, id);
    }
    // A signal ends the program also while this thread waits for a log that nobody reads.
    log.SetEndingDescriptor(platform::EndRequestDescriptor(endRequest));
    InstallLogSink(&log);
    WriteStartBanner(GetProgramBaseName());
    log.Flush();
    const LogHealth h = log.Health();
    if (!h.Failing()) {
        return true;
    }
    UninstallLogSink(&log);
    status.Message("cannot write the log %s: %s", FileName(path, bToStdout).c_str(),
                   LogFailureReason(h).c_str());
    if (!bToStdout) {
        status.Message("give another log file with --log FILE");
    }
    return false;
}

// Opens (and empties) the pcap file once the log is known to work; false when it cannot be
// written.
bool OpenPcap(const Options& options, Waitable endRequest, CPcapWriter& pcap, CStatusLine& status,
              CRunOutputs& outputs, CRunOutputs::Id id) {
    const bool bToStdout = options.pcapPath == "-";
    if (bToStdout) {
        pcap.UseDescriptor(1);
    } else {
        pcap.SetOutput(outputs, id);
    }
    pcap.Writer().SetEndingDescriptor(platform::EndRequestDescriptor(endRequest));
    const LogHealth h = pcap.Open();
    if (!h.Failing()) {
        return true;
    }
    status.Message("cannot write the pcap file %s: %s",
                   FileName(*options.pcapPath, bToStdout).c_str(), LogFailureReason(h).c_str());
    return false;
}

// Serves the tap (--tap) once the files are known to work; false when it cannot.
bool OpenTap(const Options& options, CTapServer& tap, CStatusLine& status, CRunOutputs& outputs,
             CRunOutputs::Id id) {
    std::string what;
    int error = outputs.PrepareSocket(id);
    if (error == kOutputRefused) {
        status.Message("cannot serve the tap %s: %s", options.tapPath->c_str(),
                       outputs.LastBreach(id).c_str());
        return false;
    }
    error = error != 0 ? error : tap.Open(*options.tapPath, options.tapGroup, &what);
    if (error == 0) {
        outputs.NoteBound(id);
        return true;
    }
    status.Message("cannot serve the tap %s: %s: %s", options.tapPath->c_str(), what.c_str(),
                   GetErrnoTextLocal(error).c_str());
    if (error == EADDRINUSE) {
        status.Message("another monitor serves a tap there: give this one another path");
    }
    return false;
}

// Closes the log and the pcap file after the exit banner.
void CloseFiles(CLogWriter& log, CPcapWriter* pPcap) {
    WriteExitBanner(GetProgramBaseName());
    UninstallLogSink(&log);
    log.Close();
    if (pPcap != nullptr) {
        pPcap->Writer().Close();
    }
}

// Monitors or replays with the log and the pcap file open, and watches them. Returns the exit
// status.
int RunWithFiles(const Options& options, Waitable endRequest, Waitable reopenRequest,
                 CLogWriter& log, const std::string& logPath, CPcapWriter* pPcap, CTapServer* pTap,
                 CStatusLine& status, MetricsSources metrics) {
    CLogWatch watch(status, reopenRequest, GetProgramBaseName());
    const bool bLogToStdout = options.logPath == "-";
    watch.Add(log, {FileName(logPath, bLogToStdout), "log", "log text", bLogToStdout});
    watch.ReopenOnSignal(log, bLogToStdout);
    if (pPcap != nullptr) {
        watch.Add(pPcap->Writer(), {FileName(*options.pcapPath, options.pcapPath == "-"),
                                    "pcap file", "pcap data", options.pcapPath == "-"});
    }
    // A live port's reader thread must keep taking the line's bytes, or the driver drops them
    // unseen: it never waits for a log or pcap file that falls behind, which loses (and counts)
    // text instead. A replay reads a file: it waits, and loses nothing.
    if (options.mode != Mode::Replay) {
        log.SetNeverWait(true);
        if (pPcap != nullptr) {
            pPcap->Writer().SetNeverWait(true);
        }
    }
    // Closed once: while monitoring, when the port is closed and before the last metrics.
    bool bClosed = false;
    const auto closeFiles = [&] {
        if (std::exchange(bClosed, true)) {
            return;
        }
        if (pTap != nullptr) {
            pTap->Close(); // its readers see the end of the stream with the monitor's
        }
        CloseFiles(log, pPcap);
    };
    CPacketTee packets(pPcap, pTap);
    int result =
        options.mode == Mode::Replay
            ? RunReplay(options, endRequest, watch, status, pPcap)
            : RunMonitor(options, endRequest, watch, status, packets.Sink(), platform::kNone,
                         {&log, pPcap != nullptr ? &pPcap->Writer() : nullptr, pTap,
                          metrics.pOutputs, metrics.metrics, closeFiles});
    closeFiles();
    watch.Check();
    if (watch.Final() != 0) {
        result = 1;
    }
    return result;
}

} // namespace

int RunLogged(const Options& options, const std::string& prog, CStatusLine& status,
              platform::ClosedStreams closed) {
    if (closed.bStdout && (options.logPath == "-" || options.pcapPath == "-")) {
        status.Message("cannot write the %s on standard output: %s",
                       options.logPath == "-" ? "log" : "pcap file", std::strerror(EBADF));
        return 1;
    }
    if (closed.bStdin && options.mode == Mode::Replay && options.replayPath == "-") {
        status.Message("cannot read the capture on standard input: %s", std::strerror(EBADF));
        return 1;
    }
    const std::string logPath =
        options.logPath == "-" ? std::string()
                               : options.logPath.value_or(DefaultLogPath(GetProgramFileBaseName()));
    CRunOutputs outputs;
    const OutputIds ids = AddOutputs(options, logPath, outputs);
    if (const std::string breach = outputs.Check(); !breach.empty()) {
        PrintUsageError(prog, breach);
        return 2;
    }
    // A breach found later (a name swapped during the run) is said once; that output is skipped.
    outputs.SetBreachListener([&status](const std::string& breach) {
        status.Message("%s: it is not written while it is so", breach.c_str());
    });
    const Waitable endRequest = platform::InstallEndRequest();
    const Waitable reopenRequest = platform::InstallReopenRequest(); // before any thread is made
    CLogWriter log;
    if (!OpenLog(options, endRequest, log, status, logPath, outputs, ids.log)) {
        return 1;
    }
    std::optional<CPcapWriter> pcap;
    if (options.pcapPath) {
        pcap.emplace();
        if (!OpenPcap(options, endRequest, *pcap, status, outputs, ids.pcap)) {
            CloseFiles(log, nullptr);
            return 1;
        }
    }
    std::optional<CTapServer> tap;
    if (options.tapPath) {
        tap.emplace();
        if (!OpenTap(options, *tap, status, outputs, ids.tap)) {
            CloseFiles(log, pcap ? &*pcap : nullptr);
            return 1;
        }
    }
    const int result = RunWithFiles(options, endRequest, reopenRequest, log, logPath,
                                    pcap ? &*pcap : nullptr, tap ? &*tap : nullptr, status,
                                    {nullptr, nullptr, nullptr, &outputs, ids.metrics, {}});
    outputs.SetBreachListener(nullptr);
    return result;
}
