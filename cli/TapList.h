// The taps of the running monitors on this machine, as the extcap lists them: each an interface
// of its own, through which Wireshark reads a monitor that holds the port without stopping it.
//   - the service's: /run/varum2mon/INSTANCE/tap (VARUM2MON_RUN_DIR names another folder),
//     the interface PROG-service-INSTANCE, "Varum2 RS485 line on PORT, through the running
//     service", PORT being the instance unescaped as systemd escapes paths;
//   - a user's monitors' (the desktop program's, or varum2mon --tap given a path there):
//     $XDG_RUNTIME_DIR/varum2mon/NAME.tap, the interface PROG-tap-NAME, "Varum2 RS485 line on
//     NAME, through a running monitor".
// Only taps that a monitor serves and that this user may read are listed.
#pragma once

#include <string>
#include <vector>

struct ListedTap {
    std::string value;   // the interface's name
    std::string display; // its text in Wireshark's list
    std::string path;    // the socket
};

std::vector<ListedTap> ListTaps(const std::string& prog);

// The socket that the interface iface names, whether or not it is served now; empty when iface
// names no tap.
std::string TapOfInterface(const std::string& prog, const std::string& iface);

// A systemd instance name as the path it escapes: "-" is "/", "\xNN" the byte NN.
std::string UnescapeInstance(const std::string& instance);
