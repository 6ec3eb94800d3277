// The serial ports that Windows lists: the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, whose
// data are the port names (COM3, ...). Nothing is opened to find them.
#include "line/PortList.h"

#include <windows.h>

std::vector<std::u16string> ListSerialPorts(const std::string& sysfsRoot) {
    (void)sysfsRoot; // the registry is the source here
    std::vector<std::u16string> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return ports;
    }
    for (DWORD index = 0;; ++index) {
        wchar_t name[1024];
        DWORD nameSize = 1024;
        DWORD type = 0;
        DWORD dataSize = 0;
        if (RegEnumValueW(key, index, name, &nameSize, nullptr, &type, nullptr, &dataSize) !=
            ERROR_SUCCESS) {
            break; // the end of the values, or a name that does not fit
        }
        if (type != REG_SZ || dataSize == 0) {
            continue;
        }
        wchar_t value[1024];
        DWORD valueSize = sizeof value;
        DWORD valueType = 0;
        if (RegQueryValueExW(key, name, nullptr, &valueType, reinterpret_cast<BYTE*>(value),
                             &valueSize) != ERROR_SUCCESS ||
            (valueType != REG_SZ && valueType != REG_EXPAND_SZ) || valueSize % 2 != 0) {
            continue;
        }
        // The count of characters includes the NUL; a value that holds only its NUL is listed,
        // as an empty item.
        const size_t count = valueSize / 2;
        if (count == 0 || value[count - 1] != L'\0') {
            continue; // not a terminated string
        }
        ports.emplace_back(value, value + count - 1);
    }
    RegCloseKey(key);
    return ports;
}

std::map<std::u16string, std::u16string> ListSerialAliases(const std::string& folder) {
    (void)folder; // Windows keeps a port's name across sockets itself
    return {};
}
