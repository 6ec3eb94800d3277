// The port list from sysfs, the stored placement record, and the dialog's four settings: applied
// from the file an earlier run left, written back at close.
#include "UiTestSupport.h"

#include "line/PortList.h"
#include "res/resource.h"
#include "ui/WindowPlacement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <climits>
#include <gtest/gtest.h>
#include <optional>

namespace {

const QString kApp = QStringLiteral("SettingsTest");

// ---- The port list

// A sysfs tree with the given class/tty entries: name, whether it has a device link, and the
// serial-core "type" (nullopt: no such attribute).
struct TtyEntry {
    const char* name;
    bool device;
    std::optional<int> type;
};

std::string MakeSysfs(const QTemporaryDir& dir, const std::vector<TtyEntry>& entries) {
    const QString tty = dir.filePath(QStringLiteral("class/tty"));
    QDir().mkpath(tty);
    QDir().mkpath(dir.filePath(QStringLiteral("devices/port")));
    for (const TtyEntry& e : entries) {
        const QString entry = tty + QLatin1Char('/') + QLatin1String(e.name);
        QDir().mkpath(entry);
        if (e.device) {
            QFile::link(dir.filePath(QStringLiteral("devices/port")),
                        entry + QStringLiteral("/device"));
        }
        if (e.type) {
            QFile f(entry + QStringLiteral("/type"));
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray::number(*e.type) + '\n');
        }
    }
    return dir.path().toStdString();
}

TEST(PortListTest, ListsPresentPortsInNaturalOrder) {
    struct Case {
        const char* what;
        std::vector<TtyEntry> entries;
        std::vector<std::u16string> expected;
    };
    const std::vector<Case> cases = {
        {"real UARTs, natural order",
         {{"ttyS10", true, 4}, {"ttyS2", true, 4}, {"ttyS0", true, 4}},
         {u"ttyS0", u"ttyS2", u"ttyS10"}},
        {"absent UART skipped", {{"ttyS0", true, 4}, {"ttyS1", true, 0}}, {u"ttyS0"}},
        {"USB adapters have no type",
         {{"ttyUSB1", true, {}}, {"ttyACM0", true, {}}, {"ttyUSB0", true, {}}},
         {u"ttyACM0", u"ttyUSB0", u"ttyUSB1"}},
        {"consoles and ptys have no device",
         {{"tty1", false, {}}, {"console", false, {}}, {"ptmx", false, {}}},
         {}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        EXPECT_EQ(ListSerialPorts(MakeSysfs(dir, c.entries)), c.expected);
    }
    EXPECT_TRUE(ListSerialPorts("/nonexistent/sysfs").empty());
}

TEST(PortListTest, DialogOffersTheSysfsPortsAndSelectsTheFirst) {
    TestEnvironment env;
    QCoreApplication::setApplicationName(kApp);
    QTemporaryDir dir;
    const std::string root =
        MakeSysfs(dir, {{"ttyUSB0", true, {}}, {"ttyS1", true, 0}, {"ttyS0", true, 4}});
    TestDialog dlgParts;
    CQtDialogView& dlg = dlgParts.view;
    dlg.Dialog().SetPortSource([root] { return ListSerialPorts(root); });
    dlg.show();
    ASSERT_EQ(Combo(&dlg, IDC_PORT)->count(), 2);
    EXPECT_EQ(Combo(&dlg, IDC_PORT)->itemText(0), QStringLiteral("ttyS0"));
    EXPECT_EQ(Combo(&dlg, IDC_PORT)->itemText(1), QStringLiteral("ttyUSB0"));
    EXPECT_EQ(dlg.Dialog().GetSelectedPort(), u"ttyS0");
    dlg.reject();
}

// ---- The placement record

TEST(WindowPlacementTest, KeepsTheLittleEndianLayout) {
    WindowPlacement wp;
    wp.nShowCmd = WindowPlacement::kShowMinimized;
    wp.nLeft = -300;
    wp.nTop = 20;
    wp.nRight = 76;
    wp.nBottom = 0x01020304;
    const auto bytes = wp.ToBytes();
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
    EXPECT_FALSE(WindowPlacement::FromBytes(std::string_view(bytes.data(), 43)));
    EXPECT_FALSE(WindowPlacement::FromBytes(std::string(45, '\0')));
    // The widest stored rectangle has a width, not an overflow.
    wp.nLeft = INT32_MIN;
    wp.nRight = INT32_MAX;
    EXPECT_EQ(wp.Width(), int64_t{UINT32_MAX});
}

// ---- The dialog's settings

class DialogSettingsTest : public testing::Test {
protected:
    DialogSettingsTest() {
        QCoreApplication::setOrganizationName(QStringLiteral("Orvanta"));
        QCoreApplication::setApplicationName(kApp);
    }

    // Opens the dialog over settings as an earlier run left them, with the given ports.
    void Open(const std::map<QString, QVariant>& stored, std::vector<std::u16string> ports) {
        env.SeedSettings(kApp, stored);
        dlg.Dialog().SetPortSource([ports] { return ports; });
        dlg.show();
    }
    std::map<QString, QVariant> CloseAndReadBack() {
        dlg.reject();
        return env.ReadBack(kApp);
    }
    QByteArray Pos(int left, int top, int width, int height, int show = 1) const {
        WindowPlacement wp;
        wp.nShowCmd = show;
        wp.nLeft = left;
        wp.nTop = top;
        wp.nRight = left + width;
        wp.nBottom = top + height;
        const auto bytes = wp.ToBytes();
        return {bytes.data(), static_cast<qsizetype>(bytes.size())};
    }
    bool OnTopChecked() const {
        return qobject_cast<QCheckBox*>(dlg.GetDlgItem(IDC_ON_TOP))->isChecked();
    }

    TestEnvironment env;
    TestDialog dlgParts;
    CQtDialogView& dlg = dlgParts.view;
};

TEST_F(DialogSettingsTest, AppliesAndWritesBackPortSpeedAndOnTop) {
    struct Case {
        const char* what;
        std::map<QString, QVariant> stored;
        std::vector<std::u16string> ports;
        QString selectedPort; // also what is written back
        int speedIndex;       // -1: nothing selected
        int speed;            // m_nSpeed, also what is written back
        int onTop;            // m_bOnTop, also what is written back
    };
    const std::vector<std::u16string> two = {u"ttyS0", u"ttyUSB0"};
    const std::vector<Case> cases = {
        {"nothing stored", {}, two, "ttyS0", 12, 115200, 0},
        {"stored port listed", {{"Port", "ttyUSB0"}}, two, "ttyUSB0", 12, 115200, 0},
        {"stored port gone", {{"Port", "ttyUSB7"}}, two, "ttyS0", 12, 115200, 0},
        {"port differs in case", {{"Port", "TTYUSB0"}}, two, "ttyS0", 12, 115200, 0},
        {"duplicated port",
         {{"Port", "ttyUSB0"}},
         {u"ttyS0", u"ttyUSB0", u"ttyUSB0"},
         "ttyUSB0",
         12,
         115200,
         0},
        {"no ports", {{"Port", "ttyUSB0"}}, {}, "", 12, 115200, 0},
        {"listed speed", {{"Speed", 9600}}, two, "ttyS0", 6, 9600, 0},
        {"unlisted speed kept", {{"Speed", 12345}}, two, "ttyS0", -1, 12345, 0},
        {"speed not a number", {{"Speed", "fast"}}, two, "ttyS0", 12, 115200, 0},
        {"OnTop 7", {{"OnTop", 7}}, two, "ttyS0", 12, 115200, 1},
        {"OnTop 0", {{"OnTop", 0}, {"Speed", 256000}}, two, "ttyS0", 14, 256000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestEnvironment fresh; // settings that this process has never read
        TestDialog dParts;
        CQtDialogView& d = dParts.view;
        fresh.SeedSettings(kApp, c.stored);
        d.Dialog().SetPortSource([&c] { return c.ports; });
        d.show();
        EXPECT_EQ(QString::fromStdU16String(d.Dialog().GetSelectedPort()), c.selectedPort);
        EXPECT_EQ(Combo(&d, IDC_SPEED)->count(), 15);
        EXPECT_EQ(Combo(&d, IDC_SPEED)->currentIndex(), c.speedIndex);
        EXPECT_EQ(d.Dialog().m_nSpeed, c.speed);
        EXPECT_EQ(d.Dialog().m_bOnTop, c.onTop);
        EXPECT_EQ(d.windowFlags().testFlag(Qt::WindowStaysOnTopHint), c.onTop != 0);
        EXPECT_EQ(qobject_cast<QCheckBox*>(d.GetDlgItem(IDC_ON_TOP))->isChecked(), c.onTop != 0);
        d.reject();
        auto back = fresh.ReadBack(kApp);
        EXPECT_EQ(back["Port"].toString(), c.selectedPort);
        EXPECT_TRUE(back.count("Port")) << "Port is written even when empty";
        EXPECT_EQ(back["Speed"].toString(), QString::number(c.speed));
        EXPECT_EQ(back["OnTop"].toString(), QString::number(c.onTop));
        EXPECT_EQ(back["Pos"].toByteArray().size(), 44);
    }
}

// Values as a person may leave them in the file: a port name with a comma and no quotes is the
// text of its line; a speed beyond 32 bits is no speed, not the number in its low bits.
TEST_F(DialogSettingsTest, HandEditedValuesAreReadAsTheyStand) {
    struct Case {
        const char* what;
        std::string file;
        QString selectedPort;
        int speed;
    };
    const Case cases[] = {
        {"port with a comma", "[General]\nPort=tty,x\n", "tty,x", 115200},
        {"port with a comma and a space", "[General]\nPort=tty, y\n", "tty, y", 115200},
        {"speed beyond 32 bits", "[General]\nSpeed=99999999999999\n", "ttyS0", 115200},
        {"speed just beyond 32 bits", "[General]\nSpeed=2147483648\n", "ttyS0", 115200},
        {"largest 32-bit speed", "[General]\nSpeed=2147483647\n", "ttyS0", 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestEnvironment fresh;
        TestDialog dParts;
        CQtDialogView& d = dParts.view;
        fresh.SeedRawSettings(kApp, c.file);
        d.Dialog().SetPortSource([] {
            return std::vector<std::u16string>{u"ttyS0", u"tty,x", u"tty, y"};
        });
        d.show();
        EXPECT_EQ(QString::fromStdU16String(d.Dialog().GetSelectedPort()), c.selectedPort);
        EXPECT_EQ(d.Dialog().m_nSpeed, c.speed);
        d.reject();
        auto back = fresh.ReadBack(kApp);
        EXPECT_EQ(back["Port"].toString(), c.selectedPort);
        EXPECT_EQ(back["Speed"].toString(), QString::number(c.speed));
    }
}

TEST_F(DialogSettingsTest, SpeedChoiceActsAtOnceAndIsStoredAtClose) {
    Open({}, {u"ttyS0"});
    Combo(&dlg, IDC_SPEED)->setCurrentIndex(6);
    emit Combo(&dlg, IDC_SPEED)->activated(6); // as the user's choice arrives
    EXPECT_EQ(dlg.Dialog().m_nSpeed, 9600);
    EXPECT_EQ(env.ReadBack(kApp).count("Speed"), 0u);
    EXPECT_EQ(CloseAndReadBack()["Speed"].toString(), QStringLiteral("9600"));
}

TEST_F(DialogSettingsTest, StoredPlacementIsAppliedAndWrittenBack) {
    const QSize size = dlg.size();
    Open({{"Pos", Pos(40, 30, size.width(), size.height())}}, {u"ttyS0"});
    EXPECT_EQ(dlg.pos(), QPoint(40, 30));
    EXPECT_FALSE(dlg.isMinimized());
    dlg.move(60, 70);
    const auto wp =
        WindowPlacement::FromBytes(CloseAndReadBack()["Pos"].toByteArray().toStdString());
    ASSERT_TRUE(wp);
    EXPECT_EQ(wp->nLength, 44);
    EXPECT_EQ(wp->nFlags, 0);
    EXPECT_EQ(wp->nShowCmd, 1);
    EXPECT_EQ(wp->nMinX, -1);
    EXPECT_EQ(wp->nMinY, -1);
    EXPECT_EQ(wp->nMaxX, -1);
    EXPECT_EQ(wp->nMaxY, -1);
    EXPECT_EQ(wp->nLeft, 60);
    EXPECT_EQ(wp->nTop, 70);
    EXPECT_EQ(wp->Width(), size.width());
    EXPECT_EQ(wp->Height(), size.height());
}

TEST_F(DialogSettingsTest, PlacementOfAnotherSizeOrLengthIsIgnored) {
    const QSize size = dlg.size();
    const QByteArray good = Pos(40, 30, size.width(), size.height());
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"one pixel wider", Pos(40, 30, size.width() + 1, size.height())},
        {"one pixel lower", Pos(40, 30, size.width(), size.height() - 1)},
        {"43 bytes", good.left(43)},
        {"45 bytes", good + '\0'},
        {"text", QByteArray("40,30")},
    };
    for (const auto& [what, pos] : cases) {
        SCOPED_TRACE(what);
        TestEnvironment fresh;
        TestDialog dParts;
        CQtDialogView& d = dParts.view;
        fresh.SeedSettings(kApp, {{"Pos", pos}});
        d.Dialog().SetPortSource([] { return std::vector<std::u16string>{}; });
        d.show();
        EXPECT_NE(d.pos(), QPoint(40, 30));
        d.reject();
    }
}

TEST_F(DialogSettingsTest, WindowClosedMinimizedComesBackMinimized) {
    const QSize size = dlg.size();
    Open({{"Pos", Pos(40, 30, size.width(), size.height(), WindowPlacement::kShowMinimized)}}, {});
    EXPECT_TRUE(dlg.isMinimized());
    const auto wp =
        WindowPlacement::FromBytes(CloseAndReadBack()["Pos"].toByteArray().toStdString());
    ASSERT_TRUE(wp);
    EXPECT_EQ(wp->nShowCmd, WindowPlacement::kShowMinimized);
}

TEST_F(DialogSettingsTest, PlacementOffEveryScreenIsPulledOntoTheNearest) {
    const QSize size = dlg.size();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    Open({{"Pos", Pos(INT32_MAX - size.width(), 40, size.width(), size.height())}}, {});
    EXPECT_TRUE(screen.contains(QRect(dlg.pos(), size)));
    EXPECT_EQ(dlg.pos().y(), 40); // pulled sideways only
    dlg.reject();

    TestEnvironment fresh;
    TestDialog dParts;
    CQtDialogView& d = dParts.view;
    fresh.SeedSettings(kApp, {{"Pos", Pos(-5000, -5000, size.width(), size.height())}});
    d.Dialog().SetPortSource([] { return std::vector<std::u16string>{}; });
    d.show();
    EXPECT_EQ(d.pos(), screen.topLeft());
    d.reject();
}

} // namespace
