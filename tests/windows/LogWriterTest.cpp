// The Win32 log writer, the system's texts and the registry's port list, under Wine.
#include "app/LogWriter.h"
#include "app/MonitorText.h"
#include "line/PortList.h"
#include "line/StatusCode.h"
#include "line/WideText.h"
#include "tests/support/Files.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <windows.h>

namespace {

TEST(WinLogWriter, AppendsTextAsItStandsWithCrLfLineEnds) {
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    std::ofstream(path, std::ios::binary) << "old\r\n";
    {
        CLogWriter log;
        log.SetLogPath(path);
        log.WriteLog(u"a\nb");
        log.WriteLog(u" 100% %s %n\r\n");
        log.Close();
        EXPECT_EQ(log.Health().state, LogState::Open);
    }
    EXPECT_EQ(ReadWhole(path), "old\r\na\r\nb 100% %s %n\r\r\n");
}

TEST(WinLogWriter, WritesTheUsersCodePage) {
    DWORD codePage = 0;
    GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                   reinterpret_cast<LPWSTR>(&codePage), sizeof codePage / sizeof(wchar_t));
    if (codePage != 1252) {
        GTEST_SKIP() << "the expected bytes are those of code page 1252; this one is " << codePage;
    }
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    CLogWriter log;
    log.SetLogPath(path);
    // e acute and the euro sign are in the code page; a CJK character is not.
    log.WriteLog(u"\u00E9\u20AC\u4E2D!");
    log.Close();
    EXPECT_EQ(ReadWhole(path), "\xE9\x80?!");
}

TEST(WinLogWriter, WritesTheCodePageOfTheUsersLanguageNotTheSystems) {
    // scripts/cross/windows runs this once more with a Russian user language (LC_MESSAGES) on an
    // English system (LC_CTYPE); Wine takes the user's and the system's locale from those.
    if (PRIMARYLANGID(GetUserDefaultLangID()) != LANG_RUSSIAN) {
        GTEST_SKIP() << "needs a Russian user language";
    }
    ASSERT_NE(GetACP(), 1251u) << "the system's code page must be another one";
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    CLogWriter log;
    log.SetLogPath(path);
    // Cyrillic, and a character that code page 1251 does not hold.
    log.WriteLog(u"\u041F\u043E\u0440\u0442 \u4E2D!\n");
    log.Close();
    EXPECT_EQ(ReadWhole(path), "\xCF\xEE\xF0\xF2 ?!\r\n");
}

TEST(WinLogWriter, ASecondMonitorIsKeptOutAndReadersAreNot) {
    ScratchDir dir;
    const std::string path = dir.file("log.txt");
    CLogWriter first;
    first.SetLogPath(path);
    first.WriteLog(u"first\n");
    ASSERT_EQ(first.TryOpen().state, LogState::Open);

    CLogWriter second;
    second.SetLogPath(path);
    second.WriteLog(u"second\n");
    const LogHealth h = second.TryOpen();
    EXPECT_EQ(h.state, LogState::CannotOpen);
    EXPECT_TRUE(h.inUse);
    EXPECT_EQ(LogFailureReason(h), "in use by another monitor");

    // A reader (a viewer, tail) may open it while it is written.
    const std::wstring wide = std::filesystem::path(path).wstring();
    const HANDLE reader =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) {
        CloseHandle(reader);
    }
    second.Close(); // its last try, too, while the first holds the file
    first.Close();
    EXPECT_EQ(ReadWhole(path), "first\r\n");
}

TEST(WinLogWriter, ALogThatCannotBeOpenedSaysWhy) {
    ScratchDir dir;
    CLogWriter log;
    log.SetLogPath(dir.file("no-such-folder\\log.txt"));
    log.WriteLog(u"lost\n");
    const LogHealth h = log.TryOpen();
    EXPECT_EQ(h.state, LogState::CannotOpen);
    EXPECT_EQ(h.error, static_cast<int>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(h.inUse);
    EXPECT_FALSE(LogFailureReason(h).empty());
    log.Close();
}

TEST(WinTexts, StatusCodesCarryTheWin32ErrorAndItsSystemText) {
    EXPECT_EQ(StatusFromWin32(ERROR_FILE_NOT_FOUND), static_cast<int32_t>(0x80070002));
    EXPECT_EQ(StatusFromWin32(ERROR_ACCESS_DENIED), static_cast<int32_t>(0x80070005));
    EXPECT_EQ(StatusFromWin32(0), 0);
    const std::u16string text = GetSystemErrorText(StatusFromWin32(ERROR_FILE_NOT_FOUND));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), u'\n');
    EXPECT_EQ(text.find(u'\r'), std::u16string::npos);
    EXPECT_EQ(GetSystemErrorText(0), u"");
    EXPECT_EQ(GetErrnoText(0x7FFFFFF0), u"error 2147483632");
}

// The serial ports are the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: what the test puts
// there, less what is no port name, in the registry's order; varum2mon --list prints them.
TEST(WinPortList, TheRegistrysSerialPortsAreListed) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const auto setString = [&](const wchar_t* name, const wchar_t* value, DWORD type = REG_SZ) {
        const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
        RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value), bytes);
    };
    setString(L"\\Device\\VarumTest0", L"COM41");
    setString(L"\\Device\\VarumTest1", L"COM142");
    setString(L"\\Device\\VarumTest2", L"COM43", REG_EXPAND_SZ); // not a plain string: left out
    const DWORD number = 7;
    RegSetValueExW(key, L"\\Device\\VarumTest3", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&number), sizeof number);

    const auto ports = ListSerialPorts();
    std::vector<std::u16string> ours;
    for (const auto& p : ports) {
        if (p == u"COM41" || p == u"COM142" || p == u"COM43") {
            ours.push_back(p);
        }
    }
    EXPECT_EQ(ours, (std::vector<std::u16string>{u"COM41", u"COM142"}));

    // varum2mon --list prints the same, one a line.
    // Built beside this test: build/cli/ and build/tests/windows/.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path program =
        std::filesystem::path(self).parent_path().parent_path().parent_path() / "cli" / VARUM2MON;
    std::string out;
    if (FILE* pipe = _popen(("\"" + program.string() + "\" --list").c_str(), "rb")) {
        char chunk[512];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            out.append(chunk, n);
        }
        EXPECT_EQ(_pclose(pipe), 0);
    }
    EXPECT_NE(out.find("COM41\n"), std::string::npos) << out;
    EXPECT_NE(out.find("COM142\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("COM43"), std::string::npos) << out;

    for (const wchar_t* name : {L"\\Device\\VarumTest0", L"\\Device\\VarumTest1",
                                L"\\Device\\VarumTest2", L"\\Device\\VarumTest3"}) {
        RegDeleteValueW(key, name);
    }
    RegCloseKey(key);
}

} // namespace
