// On the Qt view: the port list from sysfs and the by-id aliases beside the names, the
// placement applied to and read from a real window, and the rules of QSettings's file for values
// that a person edited by hand.
#include "UiTestSupport.h"

#include "line/PortList.h"
#include "res/resource.h"
#include "tests/support/Files.h"
#include "tests/support/PlacementBytes.h"
#include "ui/WindowPlacement.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTreeView>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

namespace {

// The application name the tests give QCoreApplication; TestEnvironment turns it into the settings
// file name, SettingsTest.conf, inside the test's own config folder.
const QString kApp = QStringLiteral("SettingsTest");

// ---- The port list

// A sysfs tree with the given class/tty entries: name, whether it has a device link, and the
// serial-core "type" (nullopt: no such attribute).
struct TtyEntry {
    const char* name;
    bool device;
    // Written into the entry's type file as the number and a newline, so 4 gives "4\n". The cases
    // use 0 for a UART that is not there and leave the file out for USB adapters.
    std::optional<int> type;
};

// The QTemporaryDir must outlive the returned path, because the tree is removed with it. Every
// entry that has a device link points at one shared devices/port folder.
std::string MakeSysfs(const QTemporaryDir& dir, const std::vector<TtyEntry>& entries) {
    const QString tty = dir.filePath(QStringLiteral("class/tty"));
    QDir().mkpath(tty);
    // Made even when there are no entries, so that the links made below point at a folder that
    // exists.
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
    // Digits compare as numbers: ttyS10, ttyS2 and ttyS0 come back as ttyS0, ttyS2, ttyS10, where
    // plain text order would put ttyS10 before ttyS2. An entry with type 0 is dropped, and so is
    // one with no device link. An entry with a link and no type file stays.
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
        // Each case gets a fresh tree, so the entries of one case never show in the next.
        QTemporaryDir dir;
        EXPECT_EQ(ListSerialPorts(MakeSysfs(dir, c.entries)), c.expected);
    }
    // A root that does not exist gives an empty list, not a failure.
    EXPECT_TRUE(ListSerialPorts("/nonexistent/sysfs").empty());
}

// ttyS1 has type 0 and is dropped, so the box holds two ports in natural order. No port is stored,
// so the first one is selected.
TEST(PortListTest, DialogOffersTheSysfsPortsAndSelectsTheFirst) {
    TestEnvironment env;
    QCoreApplication::setApplicationName(kApp);
    QTemporaryDir dir;
    const std::string root =
        MakeSysfs(dir, {{"ttyUSB0", true, {}}, {"ttyS1", true, 0}, {"ttyS0", true, 4}});
    TestDialog dlgParts;
    CQtDialogView& dlg = dlgParts.view;
    // The root is captured by copy, so the source keeps its own path. It is set before show().
    dlg.Dialog().SetPortSource([root] { return ListSerialPorts(root); });
    dlg.show();
    ASSERT_EQ(Combo(&dlg, IDC_PORT)->count(), 2);
    EXPECT_EQ(Combo(&dlg, IDC_PORT)->itemText(0), QStringLiteral("ttyS0"));
    EXPECT_EQ(Combo(&dlg, IDC_PORT)->itemText(1), QStringLiteral("ttyUSB0"));
    EXPECT_EQ(dlg.Dialog().GetSelectedPort(), u"ttyS0");
    dlg.reject();
}

// ---- The dialog's settings

class DialogSettingsTest : public testing::Test {
protected:
    // These names pick the file that the store and TestEnvironment::SettingsFile both use. The
    // members env and dlgParts are built before this body runs.
    DialogSettingsTest() {
        QCoreApplication::setOrganizationName(QStringLiteral("Orvanta"));
        QCoreApplication::setApplicationName(kApp);
    }

    // Opens the dialog over settings as an earlier run left them, with the given ports.
    void Open(const std::map<QString, QVariant>& stored, std::vector<std::u16string> ports) {
        // The settings are put in the file before show(), so the dialog finds them when it opens.
        env.SeedSettings(kApp, stored);
        dlg.Dialog().SetPortSource([ports] { return ports; });
        dlg.show();
    }
    std::map<QString, QVariant> CloseAndReadBack() {
        // The dialog is rejected first, so it writes its settings before ReadBack copies the file.
        dlg.reject();
        return env.ReadBack(kApp);
    }
    TestEnvironment env;
    TestDialog dlgParts;
    // This refers into dlgParts, so it must be declared after it.
    CQtDialogView& dlg = dlgParts.view;
};

// Values as a person may leave them in the file: a port name with a comma and no quotes is the
// text of its line; a speed beyond 32 bits is no speed, not the number in its low bits.
TEST_F(DialogSettingsTest, HandEditedValuesAreReadAsTheyStand) {
    struct Case {
        const char* what;
        std::string file;
        QString selectedPort;
        int speed;
    };
    // The expected port is the whole text of the line, "tty,x", even though INI syntax treats an
    // unquoted comma as a list separator. 2147483647 is the largest 32-bit signed value and is
    // kept. 2147483648 is one past it, so it falls back to the default speed 115200, and so does
    // the much larger value.
    const Case cases[] = {
        {"port with a comma", "[General]\nPort=tty,x\n", "tty,x", 115200},
        {"port with a comma and a space", "[General]\nPort=tty, y\n", "tty, y", 115200},
        {"speed beyond 32 bits", "[General]\nSpeed=99999999999999\n", "ttyS0", 115200},
        {"speed just beyond 32 bits", "[General]\nSpeed=2147483648\n", "ttyS0", 115200},
        {"largest 32-bit speed", "[General]\nSpeed=2147483647\n", "ttyS0", 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own environment and dialog, so the settings one case writes back never
        // feed the next.
        TestEnvironment fresh;
        TestDialog dParts;
        CQtDialogView& d = dParts.view;
        // Raw text goes into the file without QSettings's quoting or escaping, exactly as a hand
        // edit would leave it.
        fresh.SeedRawSettings(kApp, c.file);
        d.Dialog().SetPortSource([] {
            // The comma names are offered, so a stored port can match one of them instead of
            // falling back to ttyS0.
            return std::vector<std::u16string>{u"ttyS0", u"tty,x", u"tty, y"};
        });
        d.show();
        EXPECT_EQ(QString::fromStdU16String(d.Dialog().GetSelectedPort()), c.selectedPort);
        EXPECT_EQ(d.Dialog().m_nSpeed, c.speed);
        d.reject();
        auto back = fresh.ReadBack(kApp);
        EXPECT_EQ(back["Port"].toString(), c.selectedPort);
        // The values are read back as text: the speed comes back as "115200" where the file had an
        // out-of-range number.
        EXPECT_EQ(back["Speed"].toString(), QString::number(c.speed));
    }
}

TEST_F(DialogSettingsTest, StoredPlacementIsAppliedAndWrittenBack) {
    // The size is taken before Open, so the stored placement keeps the dialog's size and only the
    // position is under test.
    const QSize size = dlg.size();
    Open({{"Pos", QByteArray::fromStdString(PlacementBytes(40, 30, size.width(), size.height()))}},
         {u"ttyS0"});
    EXPECT_EQ(dlg.pos(), QPoint(40, 30));
    EXPECT_FALSE(dlg.isMinimized());
    dlg.move(60, 70);
    const auto wp =
        WindowPlacement::FromBytes(CloseAndReadBack()["Pos"].toByteArray().toStdString());
    ASSERT_TRUE(wp);
    // These fixed fields are what the dialog writes for a window shown normally and moved to
    // 60,70.
    EXPECT_EQ(wp->nLength, 44);
    EXPECT_EQ(wp->nFlags, 0);
    EXPECT_EQ(wp->nShowCmd, 1);
    EXPECT_EQ(wp->nMinX, -1);
    EXPECT_EQ(wp->nMinY, -1);
    EXPECT_EQ(wp->nMaxX, -1);
    EXPECT_EQ(wp->nMaxY, -1);
    EXPECT_EQ(wp->nLeft, 60);
    EXPECT_EQ(wp->nTop, 70);
    // An unchanged width and height show that the move did not resize the window and that the size
    // round-trips.
    EXPECT_EQ(wp->Width(), size.width());
    EXPECT_EQ(wp->Height(), size.height());
}

TEST_F(DialogSettingsTest, WindowClosedMinimizedComesBackMinimized) {
    const QSize size = dlg.size();
    // The port list is empty, so placement is tested apart from ports.
    Open({{"Pos", QByteArray::fromStdString(PlacementBytes(40, 30, size.width(), size.height(),
                                                           WindowPlacement::kShowMinimized))}},
         {});
    EXPECT_TRUE(dlg.isMinimized());
    const auto wp =
        WindowPlacement::FromBytes(CloseAndReadBack()["Pos"].toByteArray().toStdString());
    ASSERT_TRUE(wp);
    // The window was closed while still minimized, so the stored show command stays minimized and
    // the next run opens minimized too.
    EXPECT_EQ(wp->nShowCmd, WindowPlacement::kShowMinimized);
}

TEST(PortAliasTest, TheByIdAliasStandsBesideThePortNameWhichStaysWhatIsChosen) {
    TestEnvironment env;
    QCoreApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("PortAliasTest"));
    ScratchDir dir;
    const std::string byId = dir.file("by-id");
    std::filesystem::create_directories(byId);
    // The link's relative target does not exist in the scratch folder. The alias still appears for
    // ttyUSB0, so the alias is matched by the target's name, not by whether the link resolves.
    std::filesystem::create_symlink("../../ttyUSB0", byId + "/usb-FTDI_FT232R_A1B2C3-if00-port0");
    // The stored port makes ttyUSB0, at index 1, the current item instead of the first.
    env.SeedSettings(QStringLiteral("PortAliasTest"), {{"Port", "ttyUSB0"}});
    {
        TestDialog dlgParts;
        CQtDialogView& dlg = dlgParts.view;
        dlg.Dialog().SetPortSource([] {
            return std::vector<std::u16string>{u"ttyS0", u"ttyUSB0"};
        });
        // Aliases are looked up in the scratch folder instead of the system's.
        dlg.Dialog().SetAliasFolder(byId);
        dlg.show();
        QComboBox* box = Combo(&dlg, IDC_PORT);
        ASSERT_EQ(box->count(), 2);
        const QAbstractItemModel* model = box->model();
        ASSERT_EQ(model->columnCount(), 2);
        // ttyS0 has no link in the folder, so its alias column is empty.
        EXPECT_EQ(model->index(0, 1).data().toString(), QString());
        // The column shows the alias relative to /dev; the tooltip below gives the full path.
        EXPECT_EQ(model->index(1, 1).data().toString(),
                  QStringLiteral("serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0"));
        // The dropped-down list shows both columns, and is wide enough for them.
        auto* view = qobject_cast<QTreeView*>(box->view());
        ASSERT_NE(view, nullptr);
        EXPECT_FALSE(view->isColumnHidden(1));
        EXPECT_GT(view->minimumWidth(), box->width());
        // The chosen item is still the plain name that Open takes, and so is the setting.
        EXPECT_EQ(box->itemText(1), QStringLiteral("ttyUSB0"));
        EXPECT_EQ(box->currentIndex(), 1);
        EXPECT_EQ(dlg.Dialog().GetSelectedPort(), u"ttyUSB0");
        EXPECT_EQ(box->toolTip(),
                  QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0"));
        dlg.reject();
    }
    // After the dialog's scope ends, the setting still holds the plain name, not the alias.
    EXPECT_EQ(env.ReadBack(QStringLiteral("PortAliasTest"))["Port"].toString(),
              QStringLiteral("ttyUSB0"));
}

} // namespace
