#include "app/AppInfo.h"
#include "app/MonitorText.h"
#include "app/PacketTee.h"
#include "cli/Modes.h"
#include "line/LogSink.h"

#include <cerrno>
#include <cstring>
#include <optional>

using platform::Waitable;

namespace {

// Where a file given as an option goes, as messages name it.
std::string FileName(const std::string& path, bool bStdout) {
    if (bStdout) {
        return "on standard output";
    }
    return path.empty() ? "''" : path;
}

// Sets the log up and installs it as the sink of log text. The log is the product: one that
// cannot be written is found out now, before a port is opened. False when it cannot.
bool OpenLog(const Options& options, Waitable endRequest, CLogWriter& log, CStatusLine& status,
             const std::string& path) {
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
        log.SetLogPath(path);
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
bool OpenPcap(const Options& options, Waitable endRequest, CPcapWriter& pcap, CStatusLine& status) {
    const bool bToStdout = options.pcapPath == "-";
    if (bToStdout) {
        pcap.UseDescriptor(1);
    } else {
        pcap.SetPath(*options.pcapPath);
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
bool OpenTap(const Options& options, CTapServer& tap, CStatusLine& status) {
    std::string what;
    const int error = tap.Open(*options.tapPath, options.tapGroup, &what);
    if (error == 0) {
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
                 CStatusLine& status) {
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
    CPacketTee packets(pPcap, pTap);
    int result =
        options.mode == Mode::Replay
            ? RunReplay(options, endRequest, watch, status, pPcap)
            : RunMonitor(options, endRequest, watch, status, packets.Sink(), platform::kNone,
                         {&log, pPcap != nullptr ? &pPcap->Writer() : nullptr, pTap});
    if (pTap != nullptr) {
        pTap->Close(); // its readers see the end of the stream with the monitor's
    }
    CloseFiles(log, pPcap);
    watch.Check();
    if (watch.Final() != 0) {
        result = 1;
    }
    return result;
}

} // namespace

int RunLogged(const Options& options, CStatusLine& status, platform::ClosedStreams closed) {
    if (closed.bStdout && (options.logPath == "-" || options.pcapPath == "-")) {
        status.Message("cannot write the %s on standard output: %s",
                       options.logPath == "-" ? "log" : "pcap file", std::strerror(EBADF));
        return 1;
    }
    if (closed.bStdin && options.mode == Mode::Replay && options.replayPath == "-") {
        status.Message("cannot read the capture on standard input: %s", std::strerror(EBADF));
        return 1;
    }
    const Waitable endRequest = platform::InstallEndRequest();
    const Waitable reopenRequest = platform::InstallReopenRequest(); // before any thread is made
    const std::string logPath =
        options.logPath == "-" ? std::string()
                               : options.logPath.value_or(DefaultLogPath(GetProgramFileBaseName()));
    CLogWriter log;
    if (!OpenLog(options, endRequest, log, status, logPath)) {
        return 1;
    }
    std::optional<CPcapWriter> pcap;
    if (options.pcapPath) {
        pcap.emplace();
        if (!OpenPcap(options, endRequest, *pcap, status)) {
            CloseFiles(log, nullptr);
            return 1;
        }
    }
    std::optional<CTapServer> tap;
    if (options.tapPath) {
        tap.emplace();
        if (!OpenTap(options, *tap, status)) {
            CloseFiles(log, pcap ? &*pcap : nullptr);
            return 1;
        }
    }
    return RunWithFiles(options, endRequest, reopenRequest, log, logPath, pcap ? &*pcap : nullptr,
                        tap ? &*tap : nullptr, status);
}
