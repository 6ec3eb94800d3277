/*
 * Runs --follow. It refuses when standard output is closed or is a terminal. Otherwise it copies
 * the tap at followPath to descriptor 1 until FollowTap returns, and gives 1 only when that ended
 * in failure.
 */
#include "cli/Modes.h"
#include "cli/TapFollow.h"

#include <cerrno>
#include <cstring>

int RunFollow(const Options& options, CStatusLine& status, platform::ClosedStreams closed) {
    if (closed.bStdout) {
        status.Message("cannot write the tap's stream on standard output: %s",
                       std::strerror(EBADF));
        return 1;
    }
    // A pcap stream is binary, so a terminal gets a hint to pipe it into a reader instead.
    if (platform::IsTerminal(1)) {
        status.Message("--follow writes a pcap stream: give it to a program that reads one, as "
                       "in varum2mon --follow %s | wireshark -k -i -",
                       options.followPath.c_str());
        return 1;
    }
    const platform::Waitable endRequest = platform::InstallEndRequest();
    const FollowResult result = FollowTap(options.followPath, 1, endRequest);
    if (result.end == FollowEnd::Failed) {
        status.Message("%s", result.problem.c_str());
        return 1;
    }
    return 0;
}
