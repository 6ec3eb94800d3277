#include "cli/TapFollow.h"

// Every follow fails at once on Windows, and the result names the path.
FollowResult FollowTap(const std::string& path, int, platform::Waitable, platform::Waitable) {
    return {FollowEnd::Failed,
            "cannot read the tap " + path + ": taps are served by monitors on Linux only"};
}
