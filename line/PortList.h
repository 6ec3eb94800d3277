// The serial ports that are present, from sysfs: the entries of class/tty that have a device link,
// less the serial-core ports whose "type" is 0 (no UART behind them). Nothing is opened to probe
// a port: opening a tty raises DTR and RTS.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// Port names as Open takes them (ttyS0, ttyUSB0, ...), in natural order: ttyS2 before ttyS10.
// On Windows: the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM (COM3, ...), in the registry's
// order, and sysfsRoot is not used.
std::vector<std::u16string> ListSerialPorts(const std::string& sysfsRoot = "/sys");

// Natural order of names: runs of digits compare by their value.
bool NaturalLess(const std::string& a, const std::string& b);

// Where udev keeps a link for each serial port, named after the adapter (usb-FTDI_..._A1B2C3-if00-
// port0). The name survives replugging in another socket, where the kernel name may change.
inline constexpr const char* kSerialByIdFolder = "/dev/serial/by-id";

// The by-id alias of each port: kernel name (ttyUSB0) to the name of the first link in folder, in
// natural order, whose target's last component is that kernel name. Only the links are read;
// nothing is opened.
std::map<std::u16string, std::u16string>
ListSerialAliases(const std::string& folder = kSerialByIdFolder);

// The path of the first link in folder, in natural order, that leads to the character device
// rdev; empty when none does. Only looks (stat), opens nothing.
std::string FindSerialAlias(const std::string& folder, dev_t rdev);
