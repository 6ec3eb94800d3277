// The Win32 view in process, under Wine on a virtual display: the dialog made from the program's
// own resources and driven with the messages that a user's clicks send. The template in the
// resources is checked against res/MainDialog's table; the live window's controls, the version
// line, the port list from a SERIALCOMM that the test fills, Start and Stop on a scripted port
// (Wine's WaitCommEvent aborts on a pty), the error box of a failed Start, the log-file chooser,
// and the registry values that the window leaves when it goes. The boxes and the file chooser
// are answered through the view's prompts.
#include "line/CommApi.h"
#include "line/WideText.h"
#include "res/MainDialog.h"
#include "res/resource.h"
#include "tests/support/LogText.h"
#include "tests/ui/LogCapture.h"
#include "tests/windows/ScriptedPort.h"
#include "ui/Varum2TestDlg.h"
#include "ui/win32/RegistryStore.h"
#include "ui/win32/Win32DialogView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The settings of the running test, a key of its own: ctest runs the tests side by side in one
// prefix, and one test's stored speed must not reach another's dialog.
std::u16string TestKey() {
    const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::u16string key = u"Software\\Orvanta\\win32_view_test\\";
    for (const char* c = name; *c != '\0'; ++c) {
        key += static_cast<char16_t>(*c);
    }
    return key;
}

const wchar_t* W(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::u16string U16(const wchar_t* text) {
    return reinterpret_cast<const char16_t*>(text);
}

// ---- The template in the resources

// A DLGTEMPLATEEX read field by field.
class CTemplateReader {
public:
    explicit CTemplateReader(const BYTE* p) : m_p(p), m_start(p) {}
    template <typename T> T Take() {
        T value;
        std::memcpy(&value, m_p, sizeof value);
        m_p += sizeof value;
        return value;
    }
    // A text or an ordinal (0xFFFF and a number): the ordinal as "#n".
    std::u16string TakeTextOrOrdinal() {
        if (Peek() == 0xFFFF) {
            Take<WORD>();
            return u"#" + Utf8ToUtf16(std::to_string(Take<WORD>()));
        }
        return TakeText();
    }
    // A control's window class, by its name in capitals, whether it was written as a name or as
    // the ordinal of a predefined class.
    std::u16string TakeClass() {
        std::u16string name = TakeTextOrOrdinal();
        const std::pair<const char16_t*, const char16_t*> ordinals[] = {
            {u"#128", u"BUTTON"}, {u"#129", u"EDIT"}, {u"#130", u"STATIC"}, {u"#133", u"COMBOBOX"}};
        for (const auto& [ordinal, predefined] : ordinals) {
            if (name == ordinal) {
                return predefined;
            }
        }
        std::transform(name.begin(), name.end(), name.begin(), [](char16_t c) {
            return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
        });
        return name;
    }
    std::u16string TakeText() {
        std::u16string text;
        for (WORD c = Take<WORD>(); c != 0; c = Take<WORD>()) {
            text += static_cast<char16_t>(c);
        }
        return text;
    }
    void AlignToDword() {
        while ((m_p - m_start) % 4 != 0) {
            ++m_p;
        }
    }

private:
    WORD Peek() const {
        WORD w;
        std::memcpy(&w, m_p, sizeof w);
        return w;
    }
    const BYTE* m_p;
    const BYTE* m_start;
};

// The predefined window class of a control record's kind.
std::u16string ClassOf(ControlKind kind) {
    switch (kind) {
    case ControlKind::PushButton:
    case ControlKind::AutoCheckBox:
    case ControlKind::GroupBox:
        return u"BUTTON";
    case ControlKind::Edit:
        return u"EDIT";
    case ControlKind::Static:
        return u"STATIC";
    case ControlKind::ComboBox:
        return u"COMBOBOX";
    }
    return u"?";
}

// The Win32 style words that a control record stands for.
DWORD StyleOf(const ControlRecord& rec) {
    using namespace ControlStyle;
    const auto has = [&](uint32_t bit) { return (rec.nStyle & bit) != 0; };
    // The word when the condition holds (the headers' style words are of type long).
    const auto word = [](bool bOn, long nWord) { return bOn ? static_cast<DWORD>(nWord) : 0u; };
    DWORD style = word(true, WS_CHILD | WS_VISIBLE);
    switch (rec.kind) {
    case ControlKind::Static:
        style |= word(has(Center), SS_CENTER) | word(has(Right), SS_RIGHT);
        break;
    case ControlKind::GroupBox:
        style |= word(true, BS_GROUPBOX);
        break;
    case ControlKind::ComboBox:
        style |= word(true, has(DropDownList) ? CBS_DROPDOWNLIST : CBS_DROPDOWN);
        break;
    case ControlKind::Edit:
        style |= word(has(ReadOnly), ES_READONLY) | word(has(AutoHScroll), ES_AUTOHSCROLL);
        break;
    case ControlKind::PushButton:
        style |= word(true, BS_PUSHBUTTON);
        break;
    case ControlKind::AutoCheckBox:
        style |= word(true, BS_AUTOCHECKBOX);
        break;
    }
    return style | word(has(Group), WS_GROUP) | word(has(TabStop), WS_TABSTOP) |
           word(has(Border), WS_BORDER) | word(has(VScroll), WS_VSCROLL);
}

TEST(Win32Template, TheResourceTemplateIsTheTableControlByControl) {
    const HRSRC hRes = FindResourceW(nullptr, MAKEINTRESOURCEW(IDD_MAIN_DIALOG), RT_DIALOG);
    ASSERT_NE(hRes, nullptr);
    CTemplateReader r(static_cast<const BYTE*>(LockResource(LoadResource(nullptr, hRes))));
    EXPECT_EQ(r.Take<WORD>(), 1);      // dlgVer
    EXPECT_EQ(r.Take<WORD>(), 0xFFFF); // an extended template
    r.Take<DWORD>();                   // help id
    EXPECT_EQ(r.Take<DWORD>(), static_cast<DWORD>(WS_EX_APPWINDOW));
    EXPECT_EQ(r.Take<DWORD>(),
              static_cast<DWORD>(DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE |
                                 WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX));
    const WORD count = r.Take<WORD>();
    ASSERT_EQ(count, g_mainDialog.controls.size());
    EXPECT_EQ(r.Take<short>(), 0);
    EXPECT_EQ(r.Take<short>(), 0);
    EXPECT_EQ(r.Take<short>(), g_mainDialog.cx);
    EXPECT_EQ(r.Take<short>(), g_mainDialog.cy);
    EXPECT_EQ(r.TakeTextOrOrdinal(), u""); // no menu
    EXPECT_EQ(r.TakeTextOrOrdinal(), u""); // the dialog class
    EXPECT_EQ(r.TakeText(), g_mainDialog.pszCaption);
    EXPECT_EQ(r.Take<WORD>(), 8); // points
    EXPECT_EQ(r.Take<WORD>(), 0); // weight
    EXPECT_EQ(r.Take<BYTE>(), 0); // not italic
    EXPECT_EQ(r.Take<BYTE>(), 1); // DEFAULT_CHARSET
    EXPECT_EQ(r.TakeText(), u"MS Shell Dlg");
    for (const ControlRecord& rec : g_mainDialog.controls) {
        SCOPED_TRACE(rec.nId);
        r.AlignToDword();
        r.Take<DWORD>(); // help id
        EXPECT_EQ(r.Take<DWORD>(), 0u) << "no extended style";
        EXPECT_EQ(r.Take<DWORD>(), StyleOf(rec));
        EXPECT_EQ(r.Take<short>(), rec.x);
        EXPECT_EQ(r.Take<short>(), rec.y);
        EXPECT_EQ(r.Take<short>(), rec.cx);
        EXPECT_EQ(r.Take<short>(), rec.cy);
        EXPECT_EQ(static_cast<int>(r.Take<DWORD>()), rec.nId);
        EXPECT_EQ(r.TakeClass(), ClassOf(rec.kind));
        const std::u16string text = r.TakeTextOrOrdinal();
        EXPECT_EQ(text, rec.pszText != nullptr ? rec.pszText : u"");
        r.Take<WORD>(); // no creation data
    }
}

// ---- The live window

// The boxes shown, and the answer to the file chooser.
class CScriptedPrompts final : public CPrompts {
public:
    struct Box {
        std::u16string text;
        UINT nType;
    };
    std::vector<Box> boxes;
    std::optional<std::wstring> chosenFile; // nothing: cancelled
    int nAsked = 0;
    std::u16string title, defExt, initialName;
    std::wstring filter;
    DWORD flags = 0;

    int ShowMessageBox(HWND, const std::u16string& text, const std::u16string&,
                       UINT nType) override {
        boxes.push_back({text, nType});
        return IDOK;
    }
    BOOL AskSaveFileName(OPENFILENAMEW& ofn) override {
        ++nAsked;
        title = U16(ofn.lpstrTitle);
        defExt = U16(ofn.lpstrDefExt);
        initialName = U16(ofn.lpstrFile);
        filter.assign(ofn.lpstrFilter,
                      2 + std::wcslen(ofn.lpstrFilter) +
                          std::wcslen(ofn.lpstrFilter + std::wcslen(ofn.lpstrFilter) + 1));
        flags = ofn.Flags;
        if (!chosenFile) {
            return FALSE;
        }
        std::wcscpy(ofn.lpstrFile, chosenFile->c_str());
        return TRUE;
    }
};

// The ports that the test lists in SERIALCOMM, among any that are there already: a port, one
// that holds only its NUL (an empty item), one of no bytes at all (left out), a number (left
// out) and another port.
void FillSerialComm() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const auto set = [&](const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
        RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes);
    };
    const DWORD number = 3;
    set(L"\\Device\\VarumView0", REG_SZ, L"COM5", 10);
    set(L"\\Device\\VarumView1", REG_SZ, L"", 2);
    set(L"\\Device\\VarumView2", REG_SZ, L"", 0);
    set(L"\\Device\\VarumView3", REG_DWORD, &number, sizeof number);
    set(L"\\Device\\VarumView4", REG_SZ, L"COM12", 12);
    RegCloseKey(key);
}

// The dialog shown in its Win32 view, over settings of its own, with a scripted port.
struct Shown {
    Shown() {
        RegDeleteTreeW(HKEY_CURRENT_USER, W(TestKey()));
        store.SetKey(TestKey());
        SetCommApi(dlg.m_reader, &port);
        dlg.SetLogPath(u"C:\\logs\\Varum2Test.txt");
        dlg.SetLogFileChosenHandler([this] { bChosen = true; });
        FillSerialComm();
        EXPECT_TRUE(view.Create());
        Pump();
    }
    HWND Window() const { return view.Window(); }
    HWND Item(int nId) const { return GetDlgItem(Window(), nId); }
    std::u16string Text(HWND hWnd) const {
        wchar_t text[512] = {};
        GetWindowTextW(hWnd, text, 512);
        return U16(text);
    }
    std::u16string Text(int nId) const { return Text(Item(nId)); }
    // What the dialog's queue holds, run through the view's own loop.
    void Pump() {
        MSG msg;
        while (!view.Ended() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            view.PumpOne(msg);
        }
    }
    void Click(int nId) {
        SendMessageW(Item(nId), BM_CLICK, 0, 0);
        Pump();
    }
    // Refreshes as the timer does until the received bytes read count (at most 10 s).
    bool RefreshUntilReceived(const std::u16string& count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            SendMessageW(Window(), WM_TIMER, 1, 0);
            if (Text(IDC_RECEIVED) == count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The port list's items that the test put there, in order.
    std::vector<std::u16string> TestPorts() {
        std::vector<std::u16string> ports;
        const int n = static_cast<int>(SendMessageW(Item(IDC_PORT), CB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            wchar_t text[256] = {};
            SendMessageW(Item(IDC_PORT), CB_GETLBTEXT, static_cast<WPARAM>(i),
                         reinterpret_cast<LPARAM>(text));
            const std::u16string item = U16(text);
            if (item == u"COM5" || item == u"COM12" || item.empty()) {
                ports.push_back(item);
            }
        }
        return ports;
    }
    // Selects the port list's first item of that text.
    void ChoosePort(const std::u16string& name) {
        const int n = static_cast<int>(SendMessageW(Item(IDC_PORT), CB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            wchar_t text[256] = {};
            SendMessageW(Item(IDC_PORT), CB_GETLBTEXT, static_cast<WPARAM>(i),
                         reinterpret_cast<LPARAM>(text));
            if (U16(text) == name) {
                SendMessageW(Item(IDC_PORT), CB_SETCURSEL, static_cast<WPARAM>(i), 0);
                return;
            }
        }
        ADD_FAILURE() << "no such port listed";
    }

    LogCapture log;
    CRegistryStore store;
    CScriptedPort port;
    CScriptedPrompts prompts;
    CVarum2TestDlg dlg{store};
    CWin32DialogView view{dlg, prompts};
    bool bChosen = false;
};

TEST(Win32View, ShowsTheTemplatesControlsTheVersionAndThePortsOfSerialComm) {
    Shown shown;
    // The children in template order, with the texts that the first display shows.
    std::vector<HWND> children;
    for (HWND h = GetWindow(shown.Window(), GW_CHILD); h != nullptr;
         h = GetWindow(h, GW_HWNDNEXT)) {
        children.push_back(h);
    }
    ASSERT_EQ(children.size(), 22u);
    for (size_t i = 0; i < children.size(); ++i) {
        const ControlRecord& rec = g_mainDialog.controls[i];
        SCOPED_TRACE(rec.nId);
        EXPECT_EQ(static_cast<WORD>(GetDlgCtrlID(children[i])), static_cast<WORD>(rec.nId));
        const std::u16string text = shown.Text(children[i]);
        switch (rec.nId) {
        case IDC_VERSION:
            EXPECT_EQ(text, u"Version 1, 0, 0, 0");
            break;
        case IDC_LOG_FILE:
            EXPECT_EQ(text, u"C:\\logs\\Varum2Test.txt");
            break;
        case IDC_RECEIVED:
        case IDC_WAIT_COUNT:
        case IDC_PERIOD:
            EXPECT_EQ(text, u"0");
            break;
        case IDC_BREAK_TIME:
        case IDC_MAIN_TIME:
            EXPECT_EQ(text, u"00:00:00.00");
            break;
        case IDC_PORT:
        case IDC_SPEED:
            break; // a drop-down list's text is its selection
        default:
            EXPECT_EQ(text, rec.pszText);
        }
    }
    EXPECT_EQ(shown.Text(shown.Window()), u"Varum2 Test");
    EXPECT_EQ(shown.TestPorts(), (std::vector<std::u16string>{u"COM5", u"", u"COM12"}));
    EXPECT_EQ(shown.Text(IDC_SPEED), u"115200");
    EXPECT_TRUE(shown.prompts.boxes.empty());
}

// Start on the scripted port: the button, the lists, the fields after a timer message; Stop; and
// the settings in the registry once the window has gone.
TEST(Win32View, StartStopAndTheSettingsLeftInTheRegistry) {
    Shown shown;
    const std::string packet("~~\x05\x01\x02\x00\x10HI~", 10);
    shown.ChoosePort(u"COM12");
    shown.Click(IDC_START);
    EXPECT_EQ(shown.Text(IDC_START), u"Stop");
    EXPECT_FALSE(IsWindowEnabled(shown.Item(IDC_PORT)));
    EXPECT_FALSE(IsWindowEnabled(shown.Item(IDC_SPEED)));
    ASSERT_TRUE(PollUntil([&] { return shown.port.WaitPending(); }));
    shown.port.Deliver(EV_RXCHAR, packet);
    ASSERT_TRUE(shown.RefreshUntilReceived(Utf8ToUtf16(std::to_string(packet.size()))));
    EXPECT_NE(shown.Text(IDC_WAIT_COUNT), u"0");
    EXPECT_EQ(shown.Text(IDC_MAIN_TIME), u"00:00:00.00");

    shown.Click(IDC_START);
    EXPECT_EQ(shown.Text(IDC_START), u"Start");
    EXPECT_TRUE(IsWindowEnabled(shown.Item(IDC_PORT)));
    const std::string log = shown.log.Text();
    EXPECT_NE(log.find(" COM12 port opened, speed 115200 +++++\n"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(40, '=')), std::string::npos) << log;
    EXPECT_NE(log.find(" COM12 port closed (speed 115200)-----\n"), std::string::npos) << log;

    // The speed list and the switch, then the window goes as its close box makes it go.
    SendMessageW(shown.Item(IDC_SPEED), CB_SETCURSEL, 6, 0);
    SendMessageW(shown.Window(), WM_COMMAND, MAKEWPARAM(IDC_SPEED, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(shown.Item(IDC_SPEED)));
    shown.Click(IDC_ON_TOP);
    EXPECT_TRUE(GetWindowLongW(shown.Window(), GWL_EXSTYLE) & WS_EX_TOPMOST);
    SendMessageW(shown.Window(), WM_CLOSE, 0, 0);
    EXPECT_TRUE(shown.view.Ended());
    EXPECT_FALSE(IsWindow(shown.view.Window()));

    struct Value {
        const wchar_t* name;
        DWORD type;
        std::string bytes; // empty: only the size is checked
        DWORD size;
    };
    const DWORD speed = 9600;
    const DWORD onTop = 1;
    const Value values[] = {
        {L"Port", REG_SZ, std::string("C\0O\0M\0001\0002\0\0\0", 12), 12},
        {L"Speed", REG_DWORD, std::string(reinterpret_cast<const char*>(&speed), 4), 4},
        {L"OnTop", REG_DWORD, std::string(reinterpret_cast<const char*>(&onTop), 4), 4},
        {L"Pos", REG_BINARY, "", 44},
    };
    for (const Value& v : values) {
        SCOPED_TRACE(Utf16ToUtf8(U16(v.name)));
        char data[64] = {};
        DWORD type = 0;
        DWORD size = sizeof data;
        ASSERT_EQ(
            RegGetValueW(HKEY_CURRENT_USER, W(TestKey()), v.name, RRF_RT_ANY, &type, data, &size),
            ERROR_SUCCESS);
        EXPECT_EQ(type, v.type);
        EXPECT_EQ(size, v.size);
        if (!v.bytes.empty()) {
            EXPECT_EQ(std::string(data, size), v.bytes);
        }
    }
    // Pos is the window's placement record: its length first, and the window's size.
    const auto pos = shown.store.ReadBytes(u"Pos");
    ASSERT_TRUE(pos);
    const auto wp = WindowPlacement::FromBytes(*pos);
    ASSERT_TRUE(wp);
    EXPECT_EQ(wp->nLength, 44);
    EXPECT_GT(wp->Width(), 0);
}

// A failed Start: the system's text for the code, then the line of the port and speed, in an
// error box; the dialog stays as it was.
TEST(Win32View, AFailedStartShowsTheErrorBox) {
    Shown shown;
    shown.port.createError = ERROR_FILE_NOT_FOUND;
    shown.ChoosePort(u"");
    shown.Click(IDC_START);
    ASSERT_EQ(shown.prompts.boxes.size(), 1u);
    const auto& box = shown.prompts.boxes[0];
    EXPECT_EQ(box.nType, static_cast<UINT>(MB_OK | MB_ICONERROR));
    const std::u16string line = u"\nFailed to start monitoring of port  with speed 115200";
    ASSERT_GT(box.text.size(), line.size());
    EXPECT_EQ(box.text.substr(box.text.size() - line.size()), line);
    EXPECT_EQ(shown.Text(IDC_START), u"Start");
    EXPECT_TRUE(IsWindowEnabled(shown.Item(IDC_PORT)));
    EXPECT_NE(shown.log.Text().find("Failed to start monitoring of port  with speed 115200\n"),
              std::string::npos);
}

// A left press on the log path, border included, opens the chooser once; a press on the group
// box around it does not. A chosen file ends the dialog after the restart notice.
TEST(Win32View, APressOnTheLogPathChoosesTheNextLogFile) {
    Shown shown;
    RECT field;
    GetWindowRect(shown.Item(IDC_LOG_FILE), &field);
    const auto press = [&](HWND hWnd, UINT nMsg, POINT pt) {
        if (nMsg == WM_LBUTTONDOWN) {
            ScreenToClient(hWnd, &pt);
        }
        PostMessageW(hWnd, nMsg, nMsg == WM_LBUTTONDOWN ? MK_LBUTTON : HTBORDER,
                     MAKELPARAM(pt.x, pt.y));
        PostMessageW(hWnd, nMsg == WM_LBUTTONDOWN ? WM_LBUTTONUP : WM_NCLBUTTONUP, 0,
                     MAKELPARAM(pt.x, pt.y));
        shown.Pump();
    };
    // Above the field, in the group box's frame: nothing.
    press(shown.Window(), WM_LBUTTONDOWN, {field.left + 5, field.top - 3});
    EXPECT_EQ(shown.prompts.nAsked, 0);
    // Inside, cancelled: nothing changes.
    press(shown.Item(IDC_LOG_FILE), WM_LBUTTONDOWN, {field.left + 5, field.top + 5});
    EXPECT_EQ(shown.prompts.nAsked, 1);
    EXPECT_EQ(shown.prompts.title, u"Specify log-file");
    EXPECT_EQ(shown.prompts.defExt, u"txt");
    EXPECT_EQ(shown.prompts.initialName, u"Varum2Test.txt");
    EXPECT_EQ(shown.prompts.filter, std::wstring(L"Text files (*.txt)\0*.txt\0", 25));
    EXPECT_EQ(shown.prompts.flags & (OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT),
              static_cast<DWORD>(OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT));
    EXPECT_FALSE(shown.view.Ended());
    // On its border (the window's top-left pixel), chosen: the notice, and the dialog ends.
    shown.prompts.chosenFile = L"C:\\logs\\next.txt";
    press(shown.Item(IDC_LOG_FILE), WM_NCLBUTTONDOWN, {field.left, field.top});
    EXPECT_EQ(shown.prompts.nAsked, 2);
    ASSERT_EQ(shown.prompts.boxes.size(), 1u);
    EXPECT_EQ(shown.prompts.boxes[0].text, u"The program will exit, please restart it.");
    EXPECT_EQ(shown.prompts.boxes[0].nType, static_cast<UINT>(MB_OK));
    EXPECT_TRUE(shown.bChosen);
    EXPECT_TRUE(shown.view.Ended());
    EXPECT_EQ(shown.dlg.m_strLogFile, u"C:\\logs\\next.txt");
}

// The end of the session ends the dialog as its close box does, then runs the program's ending.
TEST(Win32View, TheEndOfTheSessionClosesTheDialog) {
    Shown shown;
    bool bEnded = false;
    shown.view.SetSessionEndHandler([&] { bEnded = shown.view.Ended(); });
    SendMessageW(shown.Window(), WM_ENDSESSION, TRUE, 0);
    EXPECT_TRUE(bEnded) << "the window had gone when the handler ran";
    DWORD size = 0;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, W(TestKey()), L"Pos", RRF_RT_REG_BINARY, nullptr,
                           nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 44u);
}

} // namespace
