// The monitor's metrics in Prometheus's text format, as node_exporter's textfile collector (and
// windows_exporter's on Windows) reads them from a .prom file. Every series carries the labels
// port (the port as the monitor was given it) and by_id (its /dev/serial/by-id name, empty when
// it has none):
//
//   varum2mon_info{version, speed}                 1
//   varum2mon_received_bytes_total                 bytes received
//   varum2mon_read_passes_total                    read passes
//   varum2mon_packets_total                        packets reported
//   varum2mon_cut_packets_total                    of those, cut at the length limit
//   varum2mon_line_errors_total{kind}              framing, parity, overrun, buffer_overrun,
//                                                  break; only where the driver counts them
//   varum2mon_port_up                              1 while the port is open, 0 while it is lost
//   varum2mon_port_losses_total                    losses of the port
//   varum2mon_since_last_packet_seconds            since the last packet, or since the start
//                                                  while there was none
//   varum2mon_log_lost_bytes_total                 log text that never reached the file
//   varum2mon_pcap_lost_bytes_total                pcap bytes that never reached the file
//   varum2mon_tap_readers                          readers of the tap (--tap) connected now
//   varum2mon_tap_dropped_records_total            records dropped for tap readers that lag
//   varum2mon_tap_disconnected_readers_total       tap readers disconnected for staying behind
//                                                  (the three only while a tap is served)
//   varum2mon_metrics_written_timestamp_seconds    when this text was made (Unix time)
#pragma once

#include "app/MonitorSession.h"
#include "app/TapServer.h"

#include <cstdint>
#include <string>

// What the metrics say, taken at one moment.
struct MetricsSample {
    std::string strPort;    // ttyUSB0, serial/by-id/..., COM3
    std::string strById;    // the by-id name, empty when the port has none
    std::string strVersion; // 1.0.0.0
    int nSpeed = 0;
    MonitorSnapshot counts;
    bool bPortUp = false;
    int64_t nLosses = 0;
    double dSinceLastPacket = 0.0;
    uint64_t nLogBytesLost = 0;
    uint64_t nPcapBytesLost = 0;
    bool bTap = false; // a tap is served: tap holds its counts
    TapCounts tap;
    double dWrittenAt = 0.0; // Unix time, in seconds
};

// The text of a .prom file: HELP and TYPE before each family, one line per series, "\n" line
// ends, and a line end after the last line.
std::string FormatMetrics(const MetricsSample& sample);

// A label's value as the format quotes it: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(const std::string& value);
