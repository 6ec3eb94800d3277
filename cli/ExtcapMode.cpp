#include "app/AppInfo.h"
#include "app/MonitorText.h"
#include "cli/Extcap.h"
#include "cli/Help.h"
#include "cli/Modes.h"
#include "cli/TapFollow.h"
#include "line/PortList.h"
#include "line/WideText.h"
#include "version.h"

#include <cstdio>

using platform::Waitable;

namespace {

void PrintInterfaces(const Options& options, const std::string& prog) {
    const auto aliases = ListSerialAliases(options.byIdFolder);
    std::vector<extcap::ListedPort> ports;
    for (const auto& port : ListSerialPorts(options.sysfsRoot)) {
        const auto alias = aliases.find(port);
        ports.push_back({Utf16ToUtf8(port),
                         alias != aliases.end() ? Utf16ToUtf8(alias->second) : std::string()});
    }
    std::fputs(extcap::InterfacesText(prog, VARUM2_VERSION_DOTTED, ports, ListTaps(prog)).c_str(),
               stdout);
}

// The port that the capture monitors, as the port reader opens it; empty after telling why there
// is none.
std::string ChoosePort(const Options& options, const std::string& prog, CStatusLine& status) {
    std::string problem;
    const std::string given = extcap::CapturePort(
        prog, options.extcapInterface, options.portPath ? &*options.portPath : nullptr, &problem);
    std::string port = given.empty() ? given : platform::PortName(given, &problem);
    if (!problem.empty()) {
        status.Message("%s", problem.c_str());
        return {};
    }
    return port;
}

// Opens Wireshark's FIFO through the run's outputs once its reader is there; input is what the
// capture reads (the port's device, a tap's socket), which the FIFO may not be. The exit status
// when it cannot (2 for a FIFO that is not one), or -1 (fifo then open, or not when a signal came
// first).
int OpenFifo(const Options& options, const std::string& prog, const std::string& input,
             Waitable endRequest, platform::CCaptureFifo& fifo, CStatusLine& status) {
    // Wireshark always gives a FIFO: a terminal or a device would take the capture onto a line,
    // and a regular file would be overwritten.
    CRunOutputs outputs;
    if (!input.empty()) {
        outputs.AddInput("what the capture reads", input);
    }
    const CRunOutputs::Id id = outputs.AddPath("the capture FIFO", options.fifoPath, kAllowFifo);
    if (const std::string breach = outputs.Check(); !breach.empty()) {
        PrintUsageError(prog, breach);
        return 2;
    }
    if (const int error = fifo.Open(outputs, id, endRequest); error != 0) {
        status.Message("cannot open the FIFO %s: %s", options.fifoPath.c_str(),
                       error == kOutputRefused ? outputs.LastBreach(id).c_str()
                                               : GetErrnoTextLocal(error).c_str());
        return 1;
    }
    return -1;
}

// A capture through a running monitor's tap: its stream goes into the FIFO as it comes, until
// Wireshark stops it or the monitor ends. The monitor runs on.
int CaptureTap(const Options& options, const std::string& prog, const std::string& tap,
               CStatusLine& status) {
    if (!options.captureFilter.empty()) {
        status.Message("capture filters are not supported: use a display filter such as "
                       "varum2.src == 2 instead");
        return 1;
    }
    const Waitable endRequest = platform::InstallEndRequest();
    platform::CCaptureFifo fifo;
    if (const int result = OpenFifo(options, prog, tap, endRequest, fifo, status); result >= 0) {
        return result;
    }
    if (!fifo.IsOpen()) {
        return 0; // stopped before it began
    }
    const FollowResult result = FollowTap(tap, fifo.Descriptor(), endRequest, fifo.ReaderGone());
    if (result.end == FollowEnd::Failed) {
        status.Message("%s", result.problem.c_str());
        return 1;
    }
    return 0;
}

// The capture: the packets go into the FIFO as --pcap writes them, with no text log, until
// Wireshark stops it (a signal, or the FIFO closed by its reader).
int Capture(const Options& options, const std::string& prog, CStatusLine& status) {
    Options run = options;
    run.port = ChoosePort(options, prog, status);
    if (run.port.empty()) {
        return 1;
    }
    if (!options.captureFilter.empty()) {
        status.Message("capture filters are not supported: use a display filter such as "
                       "varum2.src == 2 instead");
        return 1;
    }
    const Waitable endRequest = platform::InstallEndRequest();
    platform::CCaptureFifo fifo;
    if (const int result =
            OpenFifo(options, prog, platform::PortDevicePath(run.port), endRequest, fifo, status);
        result >= 0) {
        return result;
    }
    if (!fifo.IsOpen()) {
        return 0; // stopped before it began
    }
    CPcapWriter pcap;
    pcap.UseDescriptor(fifo.Descriptor());
    pcap.Writer().SetEndingDescriptor(platform::EndRequestDescriptor(endRequest));
    if (const LogHealth h = pcap.Open(); h.Failing()) {
        status.Message("cannot write the FIFO %s: %s", options.fifoPath.c_str(),
                       LogFailureReason(h).c_str());
        return 1;
    }
    pcap.Writer().SetNeverWait(true); // the port's reader keeps taking bytes while Wireshark lags
    CLogWatch watch(status, platform::kNone, GetProgramBaseName());
    watch.Add(pcap.Writer(), {options.fifoPath, "capture FIFO", "capture data", true});
    int result = RunMonitor(run, endRequest, watch, status, &pcap, fifo.ReaderGone());
    pcap.Writer().Close();
    if (fifo.IsReaderGone()) {
        return result; // what was written after Wireshark stopped reading is nobody's loss
    }
    watch.Check();
    if (watch.Final() != 0) {
        result = 1;
    }
    return result;
}

} // namespace

int RunExtcap(const Options& options, const std::string& prog, CStatusLine& status) {
    switch (options.extcapCall) {
    case ExtcapCall::Interfaces:
        PrintInterfaces(options, prog);
        return 0;
    case ExtcapCall::Dlts:
        std::fputs(extcap::DltsText().c_str(), stdout);
        return 0;
    case ExtcapCall::Config:
        if (TapOfInterface(prog, options.extcapInterface).empty()) {
            std::fputs(extcap::ConfigText(prog, options.extcapInterface).c_str(), stdout);
        }
        return 0;
    case ExtcapCall::Capture: {
        const std::string tap = TapOfInterface(prog, options.extcapInterface);
        return tap.empty() ? Capture(options, prog, status)
                           : CaptureTap(options, prog, tap, status);
    }
    case ExtcapCall::None:
        break;
    }
    return 2;
}
