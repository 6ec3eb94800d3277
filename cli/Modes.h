// varum2mon's modes, each run by a function of its own. Each returns the exit status.
#pragma once

#include "app/PcapWriter.h"
#include "app/RunOutputs.h"
#include "app/TapServer.h"
#include "cli/LogWatch.h"
#include "cli/Options.h"
#include "cli/Platform.h"
#include "cli/StatusLine.h"

#include <functional>

// Prints the serial ports that are present, with their by-id aliases.
int RunList(const Options& options);

// Finds the line's speed: prints the ranked table and the verdict on standard output. 0 when one
// speed is clearly best. Writes no log.
int RunDetect(const Options& options, platform::Waitable endRequest, CStatusLine& status);

// Monitors the port until the end request, or until the port is lost without --no-reconnect.
// pPackets, when given, gets every packet (the pcap file, the tap). readerGone, when given, turns
// ready once the reader of what is written has gone: monitoring then ends as at the end request.
// With --metrics, the metrics file (output metrics of pOutputs) counts the bytes that the writers
// lost and the tap's readers and drops (each may be null); closeFiles, when given, closes them
// once the port is closed, before the last metrics are taken, so that these count all that the
// run read and lost.
struct MetricsSources {
    const CLogWriter* pLog = nullptr;
    const CLogWriter* pPcap = nullptr;
    const CTapServer* pTap = nullptr;
    CRunOutputs* pOutputs = nullptr;
    CRunOutputs::Id metrics = -1;
    std::function<void()> closeFiles;
};
int RunMonitor(const Options& options, platform::Waitable endRequest, CLogWatch& watch,
               CStatusLine& status, CPacketSink* pPackets,
               platform::Waitable readerGone = platform::kNone, MetricsSources sources = {});

// Decodes a raw capture as if it had been received.
int RunReplay(const Options& options, platform::Waitable endRequest, CLogWatch& watch,
              CStatusLine& status, CPacketSink* pPcap);

// Monitors or replays with the log, and the pcap file when one is asked for: opens them first
// and fails at once when one cannot be written, or when the capture or a file is to be on a
// standard stream that the program was started without (closed). Outputs that break the rule of
// RunOutputs.h (the same file twice, the capture itself, a device) are bad usage (status 2).
int RunLogged(const Options& options, const std::string& prog, CStatusLine& status,
              platform::ClosedStreams closed);

// Copies a running monitor's tap (--follow PATH) to standard output until the monitor ends, the
// output's reader goes away or a signal comes: 0 then, 1 when the tap cannot be read.
int RunFollow(const Options& options, CStatusLine& status, platform::ClosedStreams closed);

// Answers one of Wireshark's extcap calls (cli/Extcap.h) for the program called prog. A capture
// monitors the interface's port into the FIFO until Wireshark stops it.
int RunExtcap(const Options& options, const std::string& prog, CStatusLine& status);
