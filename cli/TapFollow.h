// Following a running monitor's tap (app/TapServer.h): its pcap stream copied, as it comes, to a
// descriptor (standard output, or Wireshark's FIFO) until the monitor ends, the descriptor's
// reader goes away, or the end is requested. A refused tap is said plainly: who may read it.
#pragma once

#include "cli/Platform.h"

#include <string>

enum class FollowEnd {
    MonitorEnded, // the tap's stream ended after its header: the monitor stopped serving it
    ReaderGone,   // the descriptor's reader has gone
    EndRequested, // a signal
    Failed        // the tap could not be read: problem says why
};

struct FollowResult {
    FollowEnd end = FollowEnd::Failed;
    std::string problem; // "cannot read the tap PATH: Permission denied: ...", for Failed
};

// Copies the tap at path into outFd. readerGone, when given, turns ready once outFd's reader has
// gone (an extcap FIFO's); a pipe's or socket's is seen without it.
FollowResult FollowTap(const std::string& path, int outFd, platform::Waitable endRequest,
                       platform::Waitable readerGone = platform::kNone);
