// varum2mon's modes, each run by a function of its own. Each returns the exit status.
#pragma once

#include "app/PcapWriter.h"
#include "cli/LogWatch.h"
#include "cli/Options.h"
#include "cli/Platform.h"
#include "cli/StatusLine.h"

// Prints the serial ports that are present, with their by-id aliases.
int RunList(const Options& options);

// Finds the line's speed: prints the ranked table and the verdict on standard output. 0 when one
// speed is clearly best. Writes no log.
int RunDetect(const Options& options, platform::Waitable endRequest, CStatusLine& status);

// Monitors the port until the end request, or until the port is lost without --no-reconnect.
// pPcap, when given, gets every packet. readerGone, when given, turns ready once the reader of
// what is written has gone: monitoring then ends as at the end request. With --metrics, the
// metrics file counts the bytes that the writers of lost (each may be null).
struct LostBytesWriters {
    const CLogWriter* pLog = nullptr;
    const CLogWriter* pPcap = nullptr;
};
int RunMonitor(const Options& options, platform::Waitable endRequest, CLogWatch& watch,
               CStatusLine& status, CPacketSink* pPcap,
               platform::Waitable readerGone = platform::kNone, LostBytesWriters writers = {});

// Decodes a raw capture as if it had been received.
int RunReplay(const Options& options, platform::Waitable endRequest, CLogWatch& watch,
              CStatusLine& status, CPacketSink* pPcap);

// Monitors or replays with the log, and the pcap file when one is asked for: opens them first
// and fails at once when one cannot be written, or when the capture or a file is to be on a
// standard stream that the program was started without (closed).
int RunLogged(const Options& options, CStatusLine& status, platform::ClosedStreams closed);

// Answers one of Wireshark's extcap calls (cli/Extcap.h) for the program called prog. A capture
// monitors the interface's port into the FIFO until Wireshark stops it.
int RunExtcap(const Options& options, const std::string& prog, CStatusLine& status);
