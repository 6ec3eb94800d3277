// What varum2mon's command line asks for, and the rules that say which option is bad usage in
// which mode. The parser and the usage tests both read the rules below.
#pragma once

#include "line/PortList.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Extcap: one of Wireshark's calls of an extcap program (cli/Extcap.h). Follow: copying a running
// monitor's tap to standard output.
enum class Mode { Monitor, Detect, Replay, List, Extcap, Follow };

// Which of Wireshark's extcap calls was made.
enum class ExtcapCall { None, Interfaces, Dlts, Config, Capture };

// The options that the command line takes, each once in kOptionDefs.
enum class OptionId {
    Speed,
    MarkErrors,
    Detect,
    Dwell,
    Log,
    Replay,
    List,
    SysfsRoot,
    Help,
    Version,
    ByIdDir,
    NoReconnect,
    Pcap,
    ExtcapInterfaces,
    ExtcapDlts,
    ExtcapConfig,
    Capture,
    ExtcapInterface,
    Fifo,
    ExtcapVersion,
    ExtcapCaptureFilter,
    Port,
    Metrics,
    Tap,
    TapGroup,
    Follow,
    LowLatency,
    Count
};

// An option as the command line writes it.
struct OptionDef {
    OptionId id;
    const char* name; // the long name, without "--"
    char shortName;   // '\0': none
    bool bTakesValue;
};

// Every option, as getopt_long takes them.
extern const std::span<const OptionDef> kOptionDefs;

// A set of modes, one bit each.
using ModeSet = unsigned;
constexpr ModeSet ModeBit(Mode mode) {
    return 1u << static_cast<unsigned>(mode);
}

// An option that does nothing in the modes of refusedIn, and what bad usage says of it. The
// rules are checked in this order; the first one broken is told.
struct ModeRule {
    OptionId option;
    ModeSet refusedIn;
    const char* message;
};

extern const std::span<const ModeRule> kModeRules;

// The option's name as a user writes it: "--speed".
std::string OptionName(OptionId id);

// --detect stops listening at a speed once this many data bytes arrived.
constexpr size_t kDetectEnoughBytes = 4096;

struct Options {
    Mode mode = Mode::Monitor;
    int speed = 115200;
    std::string port;                       // as the port reader opens it
    std::optional<std::string> logPath;     // none: the default; "-": standard output
    std::optional<std::string> pcapPath;    // none: no pcap file; "-": standard output
    std::optional<std::string> metricsPath; // none: no metrics file
    std::optional<std::string> tapPath;     // none: no tap
    std::string tapGroup;                   // the tap's readers' group; empty: its owner only
    std::string followPath;                 // --follow: the tap to copy
    std::string replayPath;                 // "-": standard input
    std::string sysfsRoot = "/sys";
    bool markErrors = false; // monitoring with the line discipline's error marks
    bool lowLatency = false; // monitoring with the adapter's latency timer at 1 ms
    int dwellMs = 1000;      // --detect: how long to listen at each speed
    bool reconnect = true;   // a lost port is waited for and opened again
    std::string byIdFolder = kSerialByIdFolder;
    // Wireshark's extcap calls.
    ExtcapCall extcapCall = ExtcapCall::None;
    std::string extcapInterface;
    std::string fifoPath;
    std::string captureFilter;
    std::optional<std::string> portPath; // --port: the port instead of the interface's own
};

// What the command line asks for: a run with options, the help or the version, or nothing at
// all because of bad usage (error says why).
struct ParsedArgs {
    enum class Action { Run, Help, Version, BadUsage };
    Action action = Action::Run;
    Options options;
    std::string error;
};

// Parses args (args[0] is the program). Never ends the program and prints nothing.
ParsedArgs ParseArgs(const std::vector<std::string>& args);
