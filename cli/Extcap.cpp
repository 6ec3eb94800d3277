/*
 * Builds the text of the extcap replies and works out which port a capture uses. Every outside
 * value passes through Clean, so a port name or version cannot end a field or line early. A listed
 * port gets the interface name PROG-NAME, and a port given by path uses PROG alone. CapturePort
 * reverses that naming.
 */
#include "cli/Extcap.h"

#include "app/PcapWriter.h"
#include "cli/Options.h"
#include "line/LineSpeeds.h"

#include <string_view>

namespace extcap {

namespace {

// A value as the grammar can hold it: braces end a value, and a line end ends the line.
std::string Clean(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // For example, a name "a{b}" becomes "a_b_".
        if (c == '{' || c == '}' || c == '\n' || c == '\r') {
            c = '_';
        }
    }
    return out;
}

} // namespace

std::string InterfacesText(const std::string& prog, const std::string& version,
                           const std::vector<ListedPort>& ports,
                           const std::vector<ListedTap>& taps) {
    std::string out = "extcap {version=" + Clean(version) + "}\n";
    for (const ListedPort& port : ports) {
        // The value joins prog and the port name before cleaning, so it carries the same "PROG-"
        // prefix that CapturePort strips.
        out += "interface {value=" + Clean(prog + "-" + port.name) +
               "}{display=Varum2 RS485 line on " + Clean(port.name);
        if (!port.alias.empty()) {
            out += " (serial/by-id/" + Clean(port.alias) + ")";
        }
        out += "}\n";
    }
    out += "interface {value=" + Clean(prog) +
           "}{display=Varum2 RS485 line on a port given in its options}\n";
    for (const ListedTap& tap : taps) {
        out += "interface {value=" + Clean(tap.value) + "}{display=" + Clean(tap.display) + "}\n";
    }
    return out;
}

std::string DltsText() {
    return "dlt {number=" + std::to_string(pcap::kLinkTypeUser0) +
           "}{name=USER0}{display=Varum2 packets}\n";
}

std::string ConfigText(const std::string& prog, const std::string& iface) {
    // A default-constructed Options gives the speed that the selector marks as its default.
    const int usual = Options().speed;
    std::string out = "arg {number=0}{call=--speed}{display=Line speed (bit/s)}{type=selector}"
                      "{tooltip=The speed of the scoreboard's line}\n";
    for (const int speed : kLineSpeeds) {
        const std::string text = std::to_string(speed);
        out += "value {arg=0}{value=" + text + "}{display=" + text +
               "}{default=" + (speed == usual ? "true" : "false") + "}\n";
    }
    out += "arg {number=1}{call=--mark-errors}{display=Mark line errors}{type=boolflag}"
           "{default=false}{tooltip=Flag every packet in which the port saw a framing or parity "
           "error or a break (the driver marks the bytes)}\n";
    // Only the bare PROG interface requires --port; a listed port's interface takes it as an
    // optional override.
    const bool bRequired = iface == prog;
    out += "arg {number=2}{call=--port}{display=Port path}{type=string}{tooltip=";
    out += bRequired ? "The port to monitor, such as /dev/ttyUSB0 or a pty's /dev/pts/3"
                     : "Another port to monitor instead of this one, such as a pty's /dev/pts/3";
    out += bRequired ? "}{required=true}\n" : "}\n";
    return out;
}

std::string CapturePort(const std::string& prog, const std::string& iface,
                        const std::string* portPath, std::string* pProblem) {
    // A non-empty --port takes precedence over the port named by the interface.
    if (portPath != nullptr && !portPath->empty()) {
        return *portPath;
    }
    const std::string prefix = prog + "-";
    // The name must be strictly longer than the prefix, so "PROG-" alone never yields an empty
    // port name; "PROG-ttyUSB0" gives "ttyUSB0".
    if (iface.size() > prefix.size() && iface.compare(0, prefix.size(), prefix) == 0) {
        return iface.substr(prefix.size());
    }
    *pProblem = iface == prog ? "the interface " + iface + " needs the port's path in its options"
                              : "no such interface: " + iface;
    return {};
}

} // namespace extcap
