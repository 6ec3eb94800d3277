/*
 * Finds a port's FTDI latency timer by walking the FTDIBUS device instances in enumeration order,
 * stopping at the first whose PortName matches and whose LatencyTimer reads as 0 to 255.
 */
#include "line/FtdiRegistry.h"

namespace {

// The timer of one device instance, or -1 where its port is another or it has none.
int DeviceLatency(HKEY bus, const std::wstring& device, const std::wstring& port) {
    const std::wstring params = device + L"\\0000\\Device Parameters";
    wchar_t name[64];
    // RegGetValueW takes the size in bytes: 128 for 64 units.
    DWORD size = sizeof name;
    if (RegGetValueW(bus, params.c_str(), L"PortName", RRF_RT_REG_SZ, nullptr, name, &size) !=
            ERROR_SUCCESS ||
        _wcsicmp(name, port.c_str()) != 0) {
        return -1;
    }
    DWORD timer = 0;
    size = sizeof timer;
    if (RegGetValueW(bus, params.c_str(), L"LatencyTimer", RRF_RT_REG_DWORD, nullptr, &timer,
                     &size) != ERROR_SUCCESS ||
        timer > 255) {
        return -1;
    }
    return static_cast<int>(timer);
}

} // namespace

int FtdiLatencyTimerMs(const std::u16string& portName, HKEY root, const wchar_t* busKey) {
    HKEY bus = nullptr;
    if (RegOpenKeyExW(root, busKey, 0, KEY_READ, &bus) != ERROR_SUCCESS) {
        return -1;
    }
    // Each UTF-16 unit widens to a wchar_t, the same 16-bit unit on Windows.
    const std::wstring port(portName.begin(), portName.end());
    int ms = -1;
    wchar_t device[256];
    for (DWORD i = 0; ms < 0; ++i) {
        // The length is in characters and is reset each pass, since RegEnumKeyExW overwrites it.
        DWORD length = 256;
        // Any failure, ERROR_NO_MORE_ITEMS included, ends the search with -1.
        if (RegEnumKeyExW(bus, i, device, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        ms = DeviceLatency(bus, device, port);
    }
    RegCloseKey(bus);
    return ms;
}
