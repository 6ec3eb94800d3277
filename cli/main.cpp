// varum2mon: the line monitor without a display. Monitors a port until SIGINT, SIGTERM or SIGHUP
// (SIGUSR1 opens the log anew), finds a line's speed, replays a raw capture through the decoder,
// lists the serial ports, or follows a running monitor's tap.
#include "cli/Help.h"
#include "cli/Modes.h"
#include "cli/Options.h"
#include "cli/Platform.h"
#include "cli/StatusLine.h"

#include <clocale>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const platform::ClosedStreams closed = platform::SetUpProcess();
    const std::vector<std::string> args = platform::Arguments(argc, argv);
    std::setlocale(LC_ALL, "");
    const std::string prog = args.empty() ? "varum2mon" : platform::ProgramName(args[0].c_str());

    const ParsedArgs parsed = ParseArgs(args);
    switch (parsed.action) {
    case ParsedArgs::Action::Help:
        PrintHelp(prog);
        return 0;
    case ParsedArgs::Action::Version:
        PrintVersion(prog);
        return 0;
    case ParsedArgs::Action::BadUsage:
        PrintUsageError(prog, parsed.error);
        return 2;
    case ParsedArgs::Action::Run:
        break;
    }

    const Options& options = parsed.options;
    if (options.mode == Mode::List) {
        return RunList(options);
    }
    if (options.mode == Mode::Detect) {
        const platform::Waitable endRequest = platform::InstallEndRequest();
        CStatusLine status(prog, platform::IsTerminal(2));
        return RunDetect(options, endRequest, status);
    }
    CStatusLine status(prog, platform::IsTerminal(2));
    if (options.mode == Mode::Extcap) {
        return RunExtcap(options, prog, status);
    }
    if (options.mode == Mode::Follow) {
        return RunFollow(options, status, closed);
    }
    return RunLogged(options, prog, status, closed);
}
