// The FTDI driver's latency timer as the Windows reader finds it: the device whose Device
// Parameters name the port, among others, in a key tree of the test's own under HKCU.
#include "line/FtdiRegistry.h"

#include <gtest/gtest.h>

namespace {

constexpr const wchar_t* kBus = L"Software\\Varum2Test-tests\\FTDIBUS";

void AddDevice(const std::wstring& device, const wchar_t* port, const DWORD* pTimer) {
    const std::wstring key = std::wstring(kBus) + L"\\" + device + L"\\0000\\Device Parameters";
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h,
                              nullptr),
              ERROR_SUCCESS);
    const auto bytes = static_cast<DWORD>((wcslen(port) + 1) * sizeof(wchar_t));
    RegSetValueExW(h, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(port), bytes);
    if (pTimer) {
        RegSetValueExW(h, L"LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(pTimer),
                       sizeof *pTimer);
    }
    RegCloseKey(h);
}

} // namespace

TEST(FtdiRegistry, TheTimerOfThePortsOwnDevice) {
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Varum2Test-tests");
    const DWORD sixteen = 16;
    const DWORD two = 2;
    AddDevice(L"VID_0403+PID_6001+A1", L"COM3", &sixteen);
    AddDevice(L"VID_0403+PID_6001+B2", L"COM7", &two);
    AddDevice(L"VID_0403+PID_6015+C3", L"COM9", nullptr);
    const struct {
        std::u16string port;
        int ms;
    } cases[] = {{u"COM3", 16}, {u"com7", 2}, {u"COM9", -1}, {u"COM4", -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(FtdiLatencyTimerMs(c.port, HKEY_CURRENT_USER, kBus), c.ms)
            << "case " << c.ms;
    }
    // No FTDI driver installed: no key at all.
    EXPECT_EQ(FtdiLatencyTimerMs(u"COM3", HKEY_CURRENT_USER, L"Software\\Varum2Test-tests\\None"),
              -1);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Varum2Test-tests");
}
