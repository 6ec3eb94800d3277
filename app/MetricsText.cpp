/*
 * Renders a MetricsSample as Prometheus text. CMetricsText collects the lines, and each series
 * carries the port and by_id labels, which are escaped once. FormatMetrics emits the families in a
 * fixed order. The line error and tap families appear only when the sample says they apply.
 * Numbers go through std::to_chars, and negative signed counts are written as 0.
 */
#include "app/MetricsText.h"

#include <charconv>

namespace {

// Appends the shortest text that reads back as value.
void AppendNumber(std::string& out, double value) {
    // The shortest round-trip form of a double fits within 32 characters, so result.ptr marks the
    // end of the written text.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void AppendNumber(std::string& out, uint64_t value) {
    // A uint64_t has at most 20 decimal digits.
    char text[24];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void AppendNumber(std::string& out, int64_t value) {
    // Negative values are written as 0. For example, -5 gives "0" and 7 gives "7".
    AppendNumber(out, static_cast<uint64_t>(value < 0 ? 0 : value));
}

class CMetricsText {
public:
    // For example, port a"b gives the label text port="a\"b",by_id="".
    explicit CMetricsText(const MetricsSample& s)
        : m_labels("port=\"" + EscapeLabelValue(s.strPort) + "\",by_id=\"" +
                   EscapeLabelValue(s.strById) + "\"") {}

    // The HELP and TYPE lines of a family.
    void Family(const char* name, const char* type, const char* help) {
        m_out += "# HELP ";
        m_out += name;
        m_out += ' ';
        m_out += help;
        m_out += "\n# TYPE ";
        m_out += name;
        m_out += ' ';
        m_out += type;
        m_out += '\n';
    }

    // One series: name{port,by_id[,extra]} value.
    template <typename T> void Series(const char* name, T value, const std::string& extra = {}) {
        m_out += name;
        m_out += '{';
        m_out += m_labels;
        if (!extra.empty()) {
            m_out += ',';
            m_out += extra;
        }
        m_out += "} ";
        // T picks the AppendNumber overload. Callers pass int64_t, uint64_t or double, as with
        // int64_t{1} below; a plain int would match all three overloads equally.
        AppendNumber(m_out, value);
        m_out += '\n';
    }

    // A family of one series.
    template <typename T> void One(const char* name, const char* type, const char* help, T value) {
        Family(name, type, help);
        Series(name, value);
    }

    // Moves the text out, leaving m_out unspecified, so it is called once, at the end.
    std::string Take() { return std::move(m_out); }

private:
    std::string m_labels;
    std::string m_out;
};

// One HELP and TYPE pair, then all five kinds, each as its own series, including those whose count
// is 0.
void LineErrors(CMetricsText& text, const LineErrorCounts& counts) {
    static constexpr const char* kName = "varum2mon_line_errors_total";
    text.Family(kName, "counter", "Line errors that the serial driver counted, by kind.");
    const struct {
        const char* kind;
        int64_t count;
    } kinds[] = {{"framing", counts.nFrame},
                 {"parity", counts.nParity},
                 {"overrun", counts.nOverrun},
                 {"buffer_overrun", counts.nBufferOverrun},
                 {"break", counts.nBreak}};
    for (const auto& k : kinds) {
        // For example, 3 framing errors give
        // varum2mon_line_errors_total{port="…",by_id="…",kind="framing"} 3.
        text.Series(kName, k.count, std::string("kind=\"") + k.kind + '"');
    }
}

} // namespace

// For example, a\b becomes a\\b, and a line feed becomes the two characters \n. Every other byte,
// non-ASCII ones included, passes unchanged.
std::string EscapeLabelValue(const std::string& value) {
    std::string out;
    // The output is at least as long as the input.
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string FormatMetrics(const MetricsSample& s) {
    CMetricsText text(s);
    text.Family("varum2mon_info", "gauge",
                "The monitor's version and the line's speed, as labels.");
    // The info series always has the value 1. Speed is written with std::to_string, so 115200
    // gives speed="115200"; it needs no escaping.
    text.Series("varum2mon_info", int64_t{1},
                "version=\"" + EscapeLabelValue(s.strVersion) + "\",speed=\"" +
                    std::to_string(s.nSpeed) + '"');
    const MonitorSnapshot& c = s.counts;
    text.One("varum2mon_received_bytes_total", "counter", "Bytes received on the line.",
             c.nBytesReceived);
    text.One("varum2mon_read_passes_total", "counter", "Read passes of the reader.", c.nWaitCount);
    text.One("varum2mon_packets_total", "counter", "Packets reported in the log.", c.nPackets);
    text.One("varum2mon_cut_packets_total", "counter",
             "Packets cut at the length limit of 4098 bytes.", c.nCutPackets);
    // Where the driver keeps no counts, the family is left out rather than written as zeros.
    if (c.bLineErrorsCounted) {
        LineErrors(text, c.lineErrors);
    }
    text.One("varum2mon_port_up", "gauge", "1 while the port is open, 0 while it is lost.",
             int64_t{s.bPortUp ? 1 : 0});
    text.One("varum2mon_port_losses_total", "counter", "Times the port went away.", s.nLosses);
    text.One("varum2mon_since_last_packet_seconds", "gauge",
             "Seconds since the last packet, or since the start while there was none.",
             s.dSinceLastPacket);
    text.One("varum2mon_log_lost_bytes_total", "counter",
             "Bytes of log text that never reached the log file.", s.nLogBytesLost);
    text.One("varum2mon_pcap_lost_bytes_total", "counter",
             "Bytes of pcap records that never reached the pcap file.", s.nPcapBytesLost);
    // The three tap families are written only while a tap's counts are in the sample.
    if (s.bTap) {
        text.One("varum2mon_tap_readers", "gauge", "Readers of the tap connected now.",
                 s.tap.nReaders);
        text.One("varum2mon_tap_dropped_records_total", "counter",
                 "Records dropped for tap readers that lagged, one per record and reader.",
                 s.tap.nDroppedRecords);
        text.One("varum2mon_tap_disconnected_readers_total", "counter",
                 "Tap readers disconnected because they stayed behind.", s.tap.nDisconnected);
    }
    text.One("varum2mon_metrics_written_timestamp_seconds", "gauge",
             "When the monitor wrote these metrics, in seconds since 1970.", s.dWrittenAt);
    // Each Series ends its line with '\n', so the text ends with a line end.
    return text.Take();
}
