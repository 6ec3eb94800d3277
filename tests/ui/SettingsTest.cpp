// The dialog's settings on a fake view and an in-memory store: each value applied when the
// dialog opens, hostile ones included, and written back when it closes; the placement rules;
// the choices that act at once and are stored only at close. And the placement record's bytes.
#include "FakeView.h"
#include "MemoryStore.h"

#include "res/resource.h"
#include "tests/support/PlacementBytes.h"
#include "ui/Settings.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using Value = CMemoryStore::Value;

// The dialog opened over stored values with a port list, then closed.
struct Opened {
    // Members are built in declaration order: the store first, then the dialog over it, then the
    // view over the dialog. The stored values go in before Show(), because Show() is what reads
    // and applies them.
    explicit Opened(std::map<std::u16string, Value, std::less<>> stored,
                    std::vector<std::u16string> ports = {u"ttyS0", u"ttyUSB0"}) {
        store.values = std::move(stored);
        dlg.SetPortSource([ports] { return ports; });
        dlg.SetAliasFolder("no/such/by-id/folder");
        view.Show();
    }
    // Precondition: the name is stored and holds text. Otherwise the end iterator is dereferenced
    // or std::get throws. The std::less<> map lets a u16string_view look up the key without
    // building a string.
    std::u16string StoredText(std::u16string_view name) const {
        return std::get<std::u16string>(store.values.find(name)->second);
    }
    int32_t StoredInt(std::u16string_view name) const {
        return std::get<int32_t>(store.values.find(name)->second);
    }
    // Dereferences the optional from FromBytes unchecked, so it is only called after Close() has
    // written a valid 44-byte record.
    WindowPlacement StoredPos() const {
        return *WindowPlacement::FromBytes(
            std::get<std::string>(store.values.find(kSettingPos)->second));
    }

    CMemoryStore store;
    CVarum2TestDlg dlg{store};
    CFakeView view{dlg};
};

// The speed list has 15 entries. Index 12 is the default 115200, 6 is 9600 and 14 is 256000. A
// stored speed that is not listed is kept in m_nSpeed with nothing selected (-1). Any nonzero
// OnTop becomes 1. A stored port must match exactly, case included, or the first listed port is
// chosen.
TEST(DialogSettingsTest, AppliesAndWritesBackPortSpeedAndOnTop) {
    struct Case {
        const char* what;
        std::map<std::u16string, Value, std::less<>> stored;
        std::vector<std::u16string> ports;
        std::u16string selectedPort; // also what is written back
        int speedIndex;              // -1: nothing selected
        int32_t speed;               // m_nSpeed, also what is written back
        int32_t onTop;               // m_bOnTop, also what is written back
    };
    const std::vector<std::u16string> two = {u"ttyS0", u"ttyUSB0"};
    const std::vector<Case> cases = {
        {"nothing stored", {}, two, u"ttyS0", 12, 115200, 0},
        {"stored port listed", {{u"Port", u"ttyUSB0"}}, two, u"ttyUSB0", 12, 115200, 0},
        {"stored port gone", {{u"Port", u"ttyUSB7"}}, two, u"ttyS0", 12, 115200, 0},
        {"port differs in case", {{u"Port", u"TTYUSB0"}}, two, u"ttyS0", 12, 115200, 0},
        {"duplicated port",
         {{u"Port", u"ttyUSB0"}},
         {u"ttyS0", u"ttyUSB0", u"ttyUSB0"},
         u"ttyUSB0",
         12,
         115200,
         0},
        {"no ports", {{u"Port", u"ttyUSB0"}}, {}, u"", 12, 115200, 0},
        {"port not a text", {{u"Port", 7}}, two, u"ttyS0", 12, 115200, 0},
        {"listed speed", {{u"Speed", 9600}}, two, u"ttyS0", 6, 9600, 0},
        {"unlisted speed kept", {{u"Speed", 12345}}, two, u"ttyS0", -1, 12345, 0},
        {"negative speed kept", {{u"Speed", -9600}}, two, u"ttyS0", -1, -9600, 0},
        {"speed not a number", {{u"Speed", u"fast"}}, two, u"ttyS0", 12, 115200, 0},
        {"OnTop 7", {{u"OnTop", 7}}, two, u"ttyS0", 12, 115200, 1},
        {"OnTop -1", {{u"OnTop", -1}}, two, u"ttyS0", 12, 115200, 1},
        {"OnTop not a number", {{u"OnTop", u"yes"}}, two, u"ttyS0", 12, 115200, 0},
        {"OnTop 0", {{u"OnTop", 0}, {u"Speed", 256000}}, two, u"ttyS0", 14, 256000, 0},
    };
    // Each case gets a fresh Opened, so no stored value or selection carries over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened run(c.stored, c.ports);
        EXPECT_EQ(run.dlg.GetSelectedPort(), c.selectedPort);
        EXPECT_EQ(run.view.lists[IDC_SPEED].size(), 15U);
        EXPECT_EQ(run.view.GetCurSel(IDC_SPEED), c.speedIndex);
        EXPECT_EQ(run.dlg.m_nSpeed, c.speed);
        EXPECT_EQ(run.dlg.m_bOnTop, c.onTop);
        EXPECT_EQ(run.view.bOnTop, c.onTop != 0);
        EXPECT_EQ(run.view.checks[IDC_ON_TOP], c.onTop != 0);
        // Close() writes back Port, Speed, OnTop and Pos. Pos is 44 bytes even when nothing was
        // stored.
        run.view.Close();
        EXPECT_EQ(run.StoredText(kSettingPort), c.selectedPort) << "written even when empty";
        EXPECT_EQ(run.StoredInt(kSettingSpeed), c.speed);
        EXPECT_EQ(run.StoredInt(kSettingOnTop), c.onTop);
        EXPECT_EQ(std::get<std::string>(run.store.values[std::u16string(kSettingPos)]).size(), 44U);
    }
}

// Choosing an item or clicking the check changes the dialog and the view at once. The store stays
// empty until Close().
TEST(DialogSettingsTest, SpeedAndOnTopActAtOnceAndAreStoredAtClose) {
    Opened run({});
    run.view.ChooseItem(IDC_SPEED, 6);
    EXPECT_EQ(run.dlg.m_nSpeed, 9600);
    run.view.Click(IDC_ON_TOP);
    EXPECT_EQ(run.dlg.m_bOnTop, 1);
    EXPECT_TRUE(run.view.bOnTop);
    EXPECT_TRUE(run.store.values.empty()) << "nothing is stored before the dialog closes";
    // Three clicks go on, off, on, so the value written at close is 1.
    run.view.Click(IDC_ON_TOP);
    EXPECT_FALSE(run.view.bOnTop);
    run.view.Click(IDC_ON_TOP);
    run.view.Close();
    EXPECT_EQ(run.StoredInt(kSettingSpeed), 9600);
    EXPECT_EQ(run.StoredInt(kSettingOnTop), 1);
}

// The stored placement is applied only when it is exactly 44 bytes of a window of this size; one
// off every screen is pulled onto the nearest one; one stored minimized comes back minimized.
TEST(DialogSettingsTest, PlacementRules) {
    // The window size the placement must match exactly. The expected positions below imply a
    // screen of 1280 by 1024 with a top of 24, and a fallback position of 100,80 when the stored
    // record is rejected.
    const int32_t w = 376;
    const int32_t h = 262;
    const std::string good = PlacementBytes(40, 30, w, h);
    struct Case {
        const char* what;
        Value pos;
        int32_t left; // where the window goes
        int32_t top;
        int32_t show;
    };
    // Worked example: "far right" starts at INT32_MAX - 376 and is pulled to 1280 - 376 = 904
    // while its top stays 40. "Below the screen" ends at top 1024 - 262 = 762.
    const Case cases[] = {
        {"on the screen", good, 40, 30, 1},
        {"minimized", PlacementBytes(40, 30, w, h, 2), 40, 30, 2},
        {"one pixel wider", PlacementBytes(40, 30, w + 1, h), 100, 80, 1},
        {"one pixel lower", PlacementBytes(40, 30, w, h - 1), 100, 80, 1},
        {"43 bytes", good.substr(0, 43), 100, 80, 1},
        {"45 bytes", good + '\0', 100, 80, 1},
        {"a text", u"40,30", 100, 80, 1},
        {"far right: pulled sideways only", PlacementBytes(INT32_MAX - w, 40, w, h), 1280 - w, 40,
         1},
        {"far above and left", PlacementBytes(-5000, -5000, w, h), 0, 24, 1},
        {"below the screen", PlacementBytes(300, 1100, w, h), 300, 1024 - h, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened run({{u"Pos", c.pos}});
        EXPECT_EQ(run.view.placement.nLeft, c.left);
        EXPECT_EQ(run.view.placement.nTop, c.top);
        EXPECT_EQ(run.view.placement.Width(), w);
        EXPECT_EQ(run.view.placement.nShowCmd, c.show);
        // Shifting both edges by 10 keeps the width. This checks that Close() writes the view's
        // current placement rather than echoing the stored one.
        run.view.placement.nLeft += 10;
        run.view.placement.nRight += 10;
        run.view.Close();
        const WindowPlacement back = run.StoredPos();
        EXPECT_EQ(back.nLength, 44);
        EXPECT_EQ(back.nLeft, c.left + 10);
        EXPECT_EQ(back.nTop, c.top);
        EXPECT_EQ(back.Width(), w);
        EXPECT_EQ(back.Height(), h);
        EXPECT_EQ(back.nShowCmd, c.show);
    }
}

// With an empty store the default path comes back. A Latin-1 byte sequence round-trips unchanged,
// with no UTF-8 conversion.
TEST(DialogSettingsTest, TheLogPathIsKeptByteForByte) {
    CMemoryStore store;
    EXPECT_EQ(LoadLogPath(store, "/home/u/Varum2Test.txt"), "/home/u/Varum2Test.txt");
    const std::string latin1 = "/tmp/caf\xE9.txt"; // no UTF-8
    SaveLogPath(store, latin1);
    EXPECT_EQ(LoadLogPath(store, "/default"), latin1);
}

// Layout as the expected bytes show: the length 44 in the first four bytes, four zero bytes, and
// the show command 2 in bytes 8 to 11. Then come sixteen 0xFF bytes, followed by left, top, right
// and bottom, each 32-bit little-endian.
TEST(WindowPlacementTest, KeepsTheLittleEndianLayout) {
    WindowPlacement wp;
    wp.nShowCmd = WindowPlacement::kShowMinimized;
    wp.nLeft = -300;
    wp.nTop = 20;
    wp.nRight = 76;
    wp.nBottom = 0x01020304;
    const auto bytes = wp.ToBytes();
    // -300 is 0xFFFFFED4, stored as D4 FE FF FF. Bottom 0x01020304 is stored as 04 03 02 01. The
    // width is 76 - (-300) = 376.
    const unsigned char expected[44] = {
        44,   0,    0,    0,    0,    0,    0,    0,    2,    0,    0,    0,    0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD4, 0xFE,
        0xFF, 0xFF, 20,   0,    0,    0,    76,   0,    0,    0,    4,    3,    2,    1};
    EXPECT_EQ(0, std::memcmp(bytes.data(), expected, 44));
    const auto back = WindowPlacement::FromBytes(std::string_view(bytes.data(), bytes.size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->nShowCmd, 2);
    EXPECT_EQ(back->nLeft, -300);
    EXPECT_EQ(back->nBottom, 0x01020304);
    EXPECT_EQ(back->Width(), 376);
    // FromBytes rejects any length other than 44, whether 43 or 45.
    EXPECT_FALSE(WindowPlacement::FromBytes(std::string_view(bytes.data(), 43)));
    EXPECT_FALSE(WindowPlacement::FromBytes(std::string(45, '\0')));
    // The widest stored rectangle has a width, not an overflow.
    wp.nLeft = INT32_MIN;
    wp.nRight = INT32_MAX;
    EXPECT_EQ(wp.Width(), int64_t{UINT32_MAX});
}

} // namespace
