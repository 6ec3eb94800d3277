// The latency timer that FTDI's Windows driver keeps for a port. Under the FTDIBUS enumerator's
// key, each device instance's "0000\Device Parameters" holds its port's name (PortName, "COM3")
// and its LatencyTimer in ms (set in the Device Manager's advanced port settings).
#pragma once

#include <string>
#include <windows.h>

// The system's key of FTDI devices, under HKEY_LOCAL_MACHINE.
inline constexpr const wchar_t* kFtdiBusKey = L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

// The LatencyTimer of the FTDI device whose PortName is portName (case aside), read under
// root\busKey; -1 where no FTDI device has that port or its value cannot be read.
int FtdiLatencyTimerMs(const std::u16string& portName, HKEY root = HKEY_LOCAL_MACHINE,
                       const wchar_t* busKey = kFtdiBusKey);
