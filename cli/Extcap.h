// What varum2mon answers to Wireshark's extcap calls, which make the serial ports capture
// interfaces in Wireshark's list: the interfaces, their link type and their options, each as
// lines of the extcap grammar (arg, value, interface, dlt lines of {key=value} pairs).
//
// The interfaces are named after the program (its file name, "varum2mon" when installed): one
// per serial port that --list shows, "PROGRAM-ttyUSB0", whose display text names the port and its
// by-id alias, and "PROGRAM" alone, for a port that is not listed (a pty, say), whose path its
// options give. Two copies of the program in the extcap folder under two names thus never claim
// the same interface. The taps of running monitors (cli/TapList.h) follow the ports, each an
// interface of its own that takes no option.
#pragma once

#include "cli/TapList.h"

#include <string>
#include <vector>

namespace extcap {

// A port of the port list, with its by-id alias (empty when it has none).
struct ListedPort {
    std::string name;  // under /dev: "ttyUSB0"
    std::string alias; // under /dev/serial/by-id
};

// --extcap-interfaces: the program's version line, then one interface line per port, the one
// for a port given in the options, and one per tap.
std::string InterfacesText(const std::string& prog, const std::string& version,
                           const std::vector<ListedPort>& ports,
                           const std::vector<ListedTap>& taps = {});
// --extcap-dlts: the one link type of every interface, 147 (USER0).
std::string DltsText();
// --extcap-config: the 15 line speeds (115200 the default), --mark-errors, and the path of a port
// that is not listed, which the interface for such a port requires.
std::string ConfigText(const std::string& prog, const std::string& iface);

// The port, as PORT names it, that a capture on iface monitors: portPath when given, else the
// port that the interface is named after. Empty, with *pProblem set, when there is none.
std::string CapturePort(const std::string& prog, const std::string& iface,
                        const std::string* portPath, std::string* pProblem);

} // namespace extcap
