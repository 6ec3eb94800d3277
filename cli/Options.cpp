/*
 * Turns varum2mon's arguments into Options by running getopt_long over the table kDefs. ParseArgs
 * takes each option from CGetopt::Next and hands it to ApplyOption, which stores its value, sets
 * the mode or records the help or version action. The first bad usage ends the loop. After the
 * loop, and only while there is no error and the action is still Run, CheckModes tests the options
 * given together against kRules and the extcap needs, then TakePort takes the operands. The bitset
 * of options given is what ties the loop to those later checks.
 */
#include "cli/Options.h"

#include "cli/Platform.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <getopt.h>
#include <utility>

namespace {

// Holds the bits of every mode except Extcap and Follow, so the rules built on it refuse the
// extcap-only options in those four modes; in Follow any second option is refused by CheckModes
// anyway.
constexpr ModeSet kAllButExtcap =
    ModeBit(Mode::Monitor) | ModeBit(Mode::Detect) | ModeBit(Mode::Replay) | ModeBit(Mode::List);

// Must stay in the order of OptionId, which the static_assert below enforces; only speed, detect,
// log and replay have a short letter.
constexpr std::array kDefs = {
    OptionDef{OptionId::Speed, "speed", 's', true},
    OptionDef{OptionId::MarkErrors, "mark-errors", '\0', false},
    OptionDef{OptionId::Detect, "detect", 'd', false},
    OptionDef{OptionId::Dwell, "dwell", '\0', true},
    OptionDef{OptionId::Log, "log", 'l', true},
    OptionDef{OptionId::Replay, "replay", 'r', true},
    OptionDef{OptionId::List, "list", '\0', false},
    OptionDef{OptionId::SysfsRoot, "sysfs-root", '\0', true},
    OptionDef{OptionId::Help, "help", '\0', false},
    OptionDef{OptionId::Version, "version", '\0', false},
    OptionDef{OptionId::ByIdDir, "by-id-dir", '\0', true},
    OptionDef{OptionId::NoReconnect, "no-reconnect", '\0', false},
    OptionDef{OptionId::Pcap, "pcap", '\0', true},
    OptionDef{OptionId::ExtcapInterfaces, "extcap-interfaces", '\0', false},
    OptionDef{OptionId::ExtcapDlts, "extcap-dlts", '\0', false},
    OptionDef{OptionId::ExtcapConfig, "extcap-config", '\0', false},
    OptionDef{OptionId::Capture, "capture", '\0', false},
    OptionDef{OptionId::ExtcapInterface, "extcap-interface", '\0', true},
    OptionDef{OptionId::Fifo, "fifo", '\0', true},
    OptionDef{OptionId::ExtcapVersion, "extcap-version", '\0', true},
    OptionDef{OptionId::ExtcapCaptureFilter, "extcap-capture-filter", '\0', true},
    OptionDef{OptionId::Port, "port", '\0', true},
    OptionDef{OptionId::Metrics, "metrics", '\0', true},
    OptionDef{OptionId::Tap, "tap", '\0', true},
    OptionDef{OptionId::TapGroup, "tap-group", '\0', true},
    OptionDef{OptionId::Follow, "follow", '\0', true},
    OptionDef{OptionId::LowLatency, "low-latency", '\0', false},
};
// In the order of OptionId, so that an option's id finds it.
constexpr bool InIdOrder() {
    // Each entry's id must equal its index, so that kDefs[id] is the entry of that id.
    for (size_t i = 0; i < kDefs.size(); ++i) {
        if (static_cast<size_t>(kDefs[i].id) != i) {
            return false;
        }
    }
    // The size must also equal Count, so that every id has an entry and OptionName can index the
    // table by any id below Count.
    return kDefs.size() == static_cast<size_t>(OptionId::Count);
}
// Breaks the build when an option is added to OptionId or kDefs in a different place or not in
// both.
static_assert(InIdOrder());

// An option that would do nothing in the mode asked for is a mistake worth hearing of.
constexpr std::array kRules = {
    ModeRule{OptionId::MarkErrors,
             ModeBit(Mode::Detect) | ModeBit(Mode::Replay) | ModeBit(Mode::List),
             "--mark-errors does nothing but in monitoring a port"},
    ModeRule{OptionId::LowLatency,
             ModeBit(Mode::Detect) | ModeBit(Mode::Replay) | ModeBit(Mode::List) |
                 ModeBit(Mode::Extcap) | ModeBit(Mode::Follow),
             "--low-latency does nothing but in monitoring a port"},
    ModeRule{OptionId::Dwell, ModeBit(Mode::Monitor) | ModeBit(Mode::Replay) | ModeBit(Mode::List),
             "--dwell is for --detect only"},
    ModeRule{OptionId::Pcap, ModeBit(Mode::List) | ModeBit(Mode::Detect),
             "--pcap does nothing but in monitoring a port or in a replay"},
    ModeRule{OptionId::Metrics,
             ModeBit(Mode::Detect) | ModeBit(Mode::Replay) | ModeBit(Mode::List) |
                 ModeBit(Mode::Extcap),
             "--metrics does nothing but in monitoring a port"},
    ModeRule{OptionId::Tap,
             ModeBit(Mode::Detect) | ModeBit(Mode::Replay) | ModeBit(Mode::List) |
                 ModeBit(Mode::Extcap),
             "--tap does nothing but in monitoring a port"},
    ModeRule{OptionId::TapGroup,
             ModeBit(Mode::Detect) | ModeBit(Mode::Replay) | ModeBit(Mode::List) |
                 ModeBit(Mode::Extcap),
             "--tap-group does nothing but with --tap"},
    // Wireshark's calls: its options belong to them, and they take no option of another mode.
    ModeRule{OptionId::ExtcapInterface, kAllButExtcap,
             "--extcap-interface is for Wireshark's extcap calls only"},
    ModeRule{OptionId::Fifo, kAllButExtcap, "--fifo is for Wireshark's extcap calls only"},
    ModeRule{OptionId::ExtcapVersion, kAllButExtcap,
             "--extcap-version is for Wireshark's extcap calls only"},
    ModeRule{OptionId::ExtcapCaptureFilter, kAllButExtcap,
             "--extcap-capture-filter is for Wireshark's extcap calls only"},
    ModeRule{OptionId::Port, kAllButExtcap,
             "--port is for Wireshark's extcap calls only: give PORT itself otherwise"},
    ModeRule{OptionId::Follow, ModeBit(Mode::Extcap),
             "--follow does nothing in Wireshark's extcap calls"},
    ModeRule{OptionId::Detect, ModeBit(Mode::Extcap),
             "--detect does nothing in Wireshark's extcap calls"},
    ModeRule{OptionId::Dwell, ModeBit(Mode::Extcap),
             "--dwell does nothing in Wireshark's extcap calls"},
    ModeRule{OptionId::Replay, ModeBit(Mode::Extcap),
             "--replay does nothing in Wireshark's extcap calls"},
    ModeRule{OptionId::List, ModeBit(Mode::Extcap),
             "--list does nothing in Wireshark's extcap calls: --extcap-interfaces lists the "
             "ports"},
    ModeRule{OptionId::Log, ModeBit(Mode::Extcap),
             "--log does nothing in Wireshark's extcap calls, which write no log"},
    ModeRule{OptionId::Pcap, ModeBit(Mode::Extcap),
             "--pcap does nothing in Wireshark's extcap calls: the capture goes to --fifo"},
    ModeRule{OptionId::Speed, ModeBit(Mode::List),
             "--speed does nothing with --list, which only prints the ports"},
    ModeRule{OptionId::Log, ModeBit(Mode::List),
             "--log does nothing with --list, which only prints the ports"},
    ModeRule{OptionId::NoReconnect, ModeBit(Mode::List),
             "--no-reconnect does nothing with --list, which only prints the ports"},
    ModeRule{OptionId::Speed, ModeBit(Mode::Replay),
             "--speed does nothing with --replay: a capture has no line speed"},
    ModeRule{OptionId::ByIdDir, ModeBit(Mode::Replay),
             "--by-id-dir does nothing with --replay: a capture has no port"},
    ModeRule{OptionId::NoReconnect, ModeBit(Mode::Replay),
             "--no-reconnect does nothing with --replay: a capture has no port"},
    ModeRule{OptionId::Speed, ModeBit(Mode::Detect),
             "--speed does nothing with --detect, which listens at every speed and writes no log"},
    ModeRule{OptionId::Log, ModeBit(Mode::Detect),
             "--log does nothing with --detect, which listens at every speed and writes no log"},
    ModeRule{OptionId::ByIdDir, ModeBit(Mode::Detect),
             "--by-id-dir does nothing with --detect, which ends when the port goes"},
    ModeRule{OptionId::NoReconnect, ModeBit(Mode::Detect),
             "--no-reconnect does nothing with --detect, which ends when the port goes"},
    ModeRule{OptionId::SysfsRoot,
             ModeBit(Mode::Monitor) | ModeBit(Mode::Replay) | ModeBit(Mode::Detect),
             "--sysfs-root is for --list and --extcap-interfaces only"},
};

// What getopt_long returns for the option.
constexpr int GetoptValue(const OptionDef& def) {
    // Options without a short letter get 1000 plus their id, e.g. Dwell (id 3) gives 1003, which
    // lies above every char value and so cannot clash with a short letter or with getopt's ':' and
    // '?'.
    return def.shortName != '\0' ? def.shortName : 1000 + static_cast<int>(def.id);
}

// A whole number from 1 to 2^31 - 1, in decimal digits only.
bool ParsePositive(const char* text, int* pValue) {
    // An empty value is refused rather than read as zero.
    if (*text == '\0') {
        return false;
    }
    // long long so that the value can pass the int range before the check below catches it.
    long long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // A sign, a space or any other non-digit makes the whole text invalid, so "+5" and "5 "
        // fail.
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + (*p - '0');
        // Checked after each digit, so "2147483648" fails at its last digit while the value is
        // still well inside long long.
        if (value > 0x7FFFFFFF) {
            return false;
        }
    }
    // "0" and "000" pass the digit loop but are refused here; *pValue is written only on success,
    // so a failed parse leaves the default.
    if (value <= 0) {
        return false;
    }
    *pValue = static_cast<int>(value);
    return true;
}

// Takes one of Wireshark's calls; two in one command line are bad usage.
std::string TakeExtcapCall(OptionId id, Options& o) {
    // A second call, e.g. --extcap-dlts with --capture, is refused whichever comes first.
    if (o.extcapCall != ExtcapCall::None) {
        return "only one of Wireshark's extcap calls may be given";
    }
    // Set directly, not through SetMode, so an earlier --detect or --list is overridden; kRules
    // then reports that option as doing nothing in the extcap calls.
    o.mode = Mode::Extcap;
    // Only the four extcap call ids reach here, so any id other than the first three means
    // --capture.
    o.extcapCall = id == OptionId::ExtcapInterfaces ? ExtcapCall::Interfaces
                   : id == OptionId::ExtcapDlts     ? ExtcapCall::Dlts
                   : id == OptionId::ExtcapConfig   ? ExtcapCall::Config
                                                    : ExtcapCall::Capture;
    return {};
}

// What Wireshark's call needs beside itself; the bad usage that it lacks, or an empty text.
std::string CheckExtcapCall(const Options& o) {
    // Every call except --extcap-interfaces is about one interface and so needs its name.
    if (o.extcapCall != ExtcapCall::Interfaces && o.extcapInterface.empty()) {
        return "Wireshark's extcap calls but --extcap-interfaces need --extcap-interface";
    }
    if (o.extcapCall == ExtcapCall::Capture && o.fifoPath.empty()) {
        return "--capture needs --fifo";
    }
    return {};
}

// The option that asks for a mode other than monitoring.
OptionId ModeOption(Mode mode) {
    // Monitor and Extcap have no mode option and give Count; SetMode never passes them, because it
    // returns early for Extcap and only reaches OptionName when the mode is neither Monitor nor
    // Extcap.
    switch (mode) {
    case Mode::Detect:
        return OptionId::Detect;
    case Mode::Replay:
        return OptionId::Replay;
    case Mode::List:
        return OptionId::List;
    case Mode::Follow:
        return OptionId::Follow;
    case Mode::Monitor:
    case Mode::Extcap:
        break;
    }
    return OptionId::Count;
}

// Sets the mode; two modes at once are bad usage, whichever comes last. Wireshark's calls keep
// their mode: the rules say what an option of another mode does there.
std::string SetMode(Mode mode, Options& o) {
    // Once an extcap call has set the mode, later mode options keep it; CheckModes' rules then
    // name them.
    if (o.mode == Mode::Extcap) {
        return {};
    }
    // The same mode twice, e.g. --list --list, passes; --detect then --list gives "--detect and
    // --list cannot be given together: one mode at a time".
    if (o.mode != Mode::Monitor && o.mode != mode) {
        return OptionName(ModeOption(o.mode)) + " and " + OptionName(ModeOption(mode)) +
               " cannot be given together: one mode at a time";
    }
    o.mode = mode;
    return {};
}

// The options that only keep their value.
using TextSetter = void (*)(Options& o, const char* value);
// Capture-less lambdas convert to plain function pointers, which lets the table be constexpr;
// assigning to an optional field engages it, so "--log x" sets logPath.
constexpr std::pair<OptionId, TextSetter> kTextOptions[] = {
    {OptionId::Log, [](Options& o, const char* v) { o.logPath = v; }},
    {OptionId::SysfsRoot, [](Options& o, const char* v) { o.sysfsRoot = v; }},
    {OptionId::ByIdDir, [](Options& o, const char* v) { o.byIdFolder = v; }},
    {OptionId::Pcap, [](Options& o, const char* v) { o.pcapPath = v; }},
    {OptionId::Metrics, [](Options& o, const char* v) { o.metricsPath = v; }},
    {OptionId::Tap, [](Options& o, const char* v) { o.tapPath = v; }},
    {OptionId::TapGroup, [](Options& o, const char* v) { o.tapGroup = v; }},
    {OptionId::ExtcapInterface, [](Options& o, const char* v) { o.extcapInterface = v; }},
    {OptionId::Fifo, [](Options& o, const char* v) { o.fifoPath = v; }},
    {OptionId::ExtcapCaptureFilter, [](Options& o, const char* v) { o.captureFilter = v; }},
    {OptionId::Port, [](Options& o, const char* v) { o.portPath = v; }},
};

// Takes one option into options; returns the bad usage it is, or an empty text.
std::string ApplyOption(OptionId id, const char* value, ParsedArgs& parsed) {
    Options& o = parsed.options;
    // Text options are handled before the switch, so they only reach its default case by way of
    // the table, never in practice.
    for (const auto& [textId, set] : kTextOptions) {
        if (id == textId) {
            set(o, value);
            return {};
        }
    }
    switch (id) {
    case OptionId::Speed:
        // On a bad value the error quotes the text as given, e.g. "invalid speed 'fast': expected
        // a positive whole number of bit/s".
        return ParsePositive(value, &o.speed) ? std::string()
                                              : std::string("invalid speed '") + value +
                                                    "': expected a positive whole number of bit/s";
    case OptionId::Dwell:
        return ParsePositive(value, &o.dwellMs)
                   ? std::string()
                   : std::string("invalid dwell '") + value +
                         "': expected a positive whole number of milliseconds";
    case OptionId::MarkErrors:
        o.markErrors = true;
        break;
    case OptionId::LowLatency:
        // A non-null text from the platform means low latency cannot be had here; that text
        // becomes the bad usage.
        if (const char* refusal = platform::LowLatencyRefusal()) {
            return refusal;
        }
        o.lowLatency = true;
        break;
    case OptionId::Detect:
        return SetMode(Mode::Detect, o);
    case OptionId::Replay:
        // The path is stored before SetMode; when SetMode refuses, the error ends the parse
        // regardless.
        o.replayPath = value;
        return SetMode(Mode::Replay, o);
    case OptionId::List:
        return SetMode(Mode::List, o);
    case OptionId::Follow:
        o.followPath = value;
        return SetMode(Mode::Follow, o);
    case OptionId::NoReconnect:
        o.reconnect = false;
        break;
    case OptionId::ExtcapInterfaces:
    case OptionId::ExtcapDlts:
    case OptionId::ExtcapConfig:
    case OptionId::Capture:
        return TakeExtcapCall(id, o);
    case OptionId::ExtcapVersion: // the caller's version: every version gets the same answers
        break;
    case OptionId::Help:
        // Help and Version end the parse loop in ParseArgs, so later options, CheckModes and
        // TakePort are not run.
        parsed.action = ParsedArgs::Action::Help;
        break;
    case OptionId::Version:
        parsed.action = ParsedArgs::Action::Version;
        break;
    default: // a text option, or Count
        break;
    }
    return {};
}

// The bad usage of the operands (the ports given), or an empty text; takes the port into options.
std::string TakePort(const std::vector<std::string>& operands, Options& options) {
    const size_t count = operands.size();
    // Only monitoring and --detect take a PORT operand; every other mode must be given none.
    const bool bTakesPort = options.mode == Mode::Monitor || options.mode == Mode::Detect;
    if (!bTakesPort) {
        if (count == 0) {
            return {};
        }
        return options.mode == Mode::List     ? "--list takes no port"
               : options.mode == Mode::Replay ? "--replay takes no port"
               : options.mode == Mode::Follow ? "--follow takes no port: PATH names the tap"
                                              : "Wireshark's extcap calls take no PORT: the "
                                                "interface or --port names it";
    }
    // Monitoring and --detect need exactly one port.
    if (count != 1) {
        return count == 0 ? "missing PORT" : "only one PORT may be given";
    }
    std::string problem;
    // PortName reports its own bad usage through problem; an empty problem means the port was
    // taken.
    options.port = platform::PortName(operands[0], &problem);
    return problem;
}

// The bad usage that options given together are, or an empty text.
std::string CheckModes(const std::bitset<static_cast<size_t>(OptionId::Count)>& given,
                       const Options& options) {
    // count() counts distinct options, so --follow alone counts 1 and anything beside it is
    // refused.
    if (options.mode == Mode::Follow && given.count() > 1) {
        return "--follow copies a tap as it is and takes no other option";
    }
    // The rules are tried in table order and the first broken one is told, so an option refused by
    // two rules always gets the earlier message.
    for (const ModeRule& rule : kRules) {
        if (given[static_cast<size_t>(rule.option)] &&
            (rule.refusedIn & ModeBit(options.mode)) != 0) {
            return rule.message;
        }
    }
    // kRules cannot see whether --tap was given, so --tap-group without it in monitoring is caught
    // here.
    if (given[static_cast<size_t>(OptionId::TapGroup)] && !options.tapPath) {
        return "--tap-group does nothing but with --tap";
    }
    // Only one of the two outputs can use standard output, so "-" for both is refused.
    if (options.pcapPath == "-" && options.logPath == "-") {
        return "--pcap - and --log - cannot both go to standard output";
    }
    // Checked last, so a mode rule is reported before a missing --extcap-interface or --fifo.
    if (options.mode == Mode::Extcap) {
        return CheckExtcapCall(options);
    }
    return {};
}

// getopt_long over a copy of the arguments, with kDefs as its options.
class CGetopt {
public:
    // m_args is an owned copy, and m_argv points into its strings; m_args must not be resized
    // after this or those pointers dangle.
    explicit CGetopt(const std::vector<std::string>& args) : m_args(args) {
        for (const OptionDef& def : kDefs) {
            // A null flag makes getopt_long return the value from GetoptValue, which Next maps
            // back to the entry.
            m_long.push_back({def.name, def.bTakesValue ? required_argument : no_argument, nullptr,
                              GetoptValue(def)});
            if (def.shortName != '\0') {
                // A ':' after a letter marks that its option takes a value; m_short starts with
                // ':' so that a missing value returns ':' instead of '?'.
                m_short += def.shortName;
                m_short += def.bTakesValue ? ":" : "";
            }
        }
        // getopt_long needs an all-zero entry to end the long table.
        m_long.push_back({nullptr, 0, nullptr, 0});
        for (std::string& arg : m_args) {
            m_argv.push_back(arg.data());
        }
        // argv must end with a null pointer, as getopt_long expects.
        m_argv.push_back(nullptr);
        // Stops getopt_long from printing its own messages; Next builds the error texts, and the
        // parser prints nothing.
        opterr = 0;
    }

    // An option with its value; an option that is not known or lacks its value (pDef null,
    // error set); or the end of the options.
    struct Result {
        bool bEnd = false;
        const OptionDef* pDef = nullptr;
        const char* value = nullptr;
        std::string error;
    };

    Result Next() {
        const int c = getopt_long(Argc(), m_argv.data(), m_short.c_str(), m_long.data(), nullptr);
        // -1 means the options are over; the operands are then read through Operands.
        if (c == -1) {
            return {true, nullptr, nullptr, {}};
        }
        // Finds the entry whose GetoptValue matches, e.g. 's' for --speed or 1003 for --dwell.
        for (const OptionDef& def : kDefs) {
            if (c == GetoptValue(def)) {
                return {false, &def, optarg, {}};
            }
        }
        // optind - 1 is the argument getopt_long last took, quoted in the error.
        const std::string arg = m_argv[static_cast<size_t>(optind - 1)];
        return {false, nullptr, nullptr,
                c == ':' ? "option '" + arg + "' requires an argument"
                         : "unrecognized option '" + arg + "'"};
    }

    // What follows the options: getopt_long has moved the operands behind them.
    std::vector<std::string> Operands() const {
        // std::min keeps the start inside the arguments when optind has passed their end; the
        // operands are copied out as strings.
        const int first = std::min(optind, Argc());
        return {m_argv.begin() + first, m_argv.begin() + Argc()};
    }

private:
    // The count excludes the null pointer at the end of m_argv.
    int Argc() const { return static_cast<int>(m_args.size()); }

    // Owns the texts that m_argv and the returned optarg values point into, so it must outlive
    // every Result.
    std::vector<std::string> m_args;
    std::vector<char*> m_argv;
    std::vector<option> m_long;
    // Starts with ':' to make a missing value distinguishable from an unknown option.
    std::string m_short = ":";
};

} // namespace

// Exposes the tables to other code, such as the usage tests, without copying them.
const std::span<const OptionDef> kOptionDefs = kDefs;
const std::span<const ModeRule> kModeRules = kRules;

std::string OptionName(OptionId id) {
    // id must be below Count; kDefs has no entry for Count itself.
    return std::string("--") + kDefs[static_cast<size_t>(id)].name;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args) {
    CGetopt getopt(args);
    ParsedArgs parsed;
    // One bit per option id, set for each option that appears, for the rules in CheckModes.
    std::bitset<static_cast<size_t>(OptionId::Count)> given;
    for (;;) {
        const CGetopt::Result next = getopt.Next();
        if (next.bEnd) {
            break;
        }
        // An unknown option or a missing value ends the parse with the text that Next built.
        if (next.pDef == nullptr) {
            parsed.error = next.error;
            break;
        }
        // Marked before ApplyOption runs, so the option counts as given even when its value is
        // then refused.
        given.set(static_cast<size_t>(next.pDef->id));
        parsed.error = ApplyOption(next.pDef->id, next.value, parsed);
        // The first bad usage, or a request for help or the version, stops the loop; the options
        // after it are not read.
        if (!parsed.error.empty() || parsed.action != ParsedArgs::Action::Run) {
            break;
        }
    }
    // Mode rules run before the port is taken, so for "--list x" the "--list takes no port" text
    // comes only if no rule is broken first.
    if (parsed.error.empty() && parsed.action == ParsedArgs::Action::Run) {
        parsed.error = CheckModes(given, parsed.options);
    }
    if (parsed.error.empty() && parsed.action == ParsedArgs::Action::Run) {
        parsed.error = TakePort(getopt.Operands(), parsed.options);
    }
    // Any error turns the action into BadUsage, even when help had been asked for earlier in the
    // same loop.
    if (!parsed.error.empty()) {
        parsed.action = ParsedArgs::Action::BadUsage;
    }
    return parsed;
}
