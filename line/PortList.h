// The serial ports that are present, from sysfs: the entries of class/tty that have a device link,
// less the serial-core ports whose "type" is 0 (no UART behind them). Nothing is opened to probe
// a port: opening a tty raises DTR and RTS.
#pragma once

#include <string>
#include <vector>

// Port names as Open takes them (ttyS0, ttyUSB0, ...), in natural order: ttyS2 before ttyS10.
std::vector<std::u16string> ListSerialPorts(const std::string& sysfsRoot = "/sys");

// Natural order of names: runs of digits compare by their value.
bool NaturalLess(const std::string& a, const std::string& b);
