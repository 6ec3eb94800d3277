// The desktop program when its port goes away and comes back: the real program object and
// dialog, a pty behind a link that outlives it as the port (tests/support/ReplugPort.h), the log
// file read back. And the by-id aliases beside the port names.
#include "UiTestSupport.h"

#include "app/AppInfo.h"
#include "line/WideText.h"
#include "res/resource.h"
#include "tests/support/Cpu.h"
#include "tests/support/Files.h"
#include "tests/support/FixedClock.h"
#include "tests/support/LogText.h"
#include "tests/support/ReplugPort.h"
#include "ui/Varum2TestApp.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// One try every 500 ms: three of them, and some room.
constexpr auto kThreeTries = 1600ms;

const std::string kHead("\x7E\x7E\x05\x01\x02", 5);               // a packet cut by the loss ...
const std::string kTail("\x00\x10HI~", 5);                        // ... and its end afterwards
const std::string kPacket("\x7E\x7E\x05\x01\x02\x00\x10OK~", 10); // a whole one

class UnplugTest : public testing::Test {
protected:
    UnplugTest() { env.SeedSettings(BaseName(), {{"Speed", 9600}}); }

    // Runs the program on the port; act runs once the dialog shows, and is handed it.
    void Run(const std::function<void(CQtDialogView*)>& act) {
        RunApp(app, {Utf8ToUtf16(port.portName())}, act);
    }
    // Started, with kHead received.
    void StartOnHead(CQtDialogView* dlg) {
        QTest::mouseClick(dlg->GetDlgItem(IDC_START), Qt::LeftButton);
        ASSERT_EQ(dlg->Dialog().m_bRunning, 1);
        port.pty().send(kHead);
        ASSERT_TRUE(
            WaitUntil([&] { return dlg->Dialog().m_session.Snapshot().nBytesReceived == 5; }));
    }

    static QString BaseName() { return QString::fromStdU16String(GetProgramBaseName()); }
    std::string Log() const {
        return ReadFileBytes(env.Home() + QLatin1Char('/') + BaseName() + ".txt");
    }
    static QString StartText(CQtDialogView* dlg) {
        return qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_START))->text();
    }
    QString LostCaption() const {
        return QStringLiteral("Varum2 Test: ") + QString::fromStdString(port.portName()) +
               QStringLiteral(" lost, waiting");
    }
    std::string Line(const char* mark, const std::string& what) const {
        return std::string("\r\n") + mark + " 07:08:09.010 " + port.portName() + " " + what +
               "\r\n";
    }

    FixedClock clock{FixedClock::kMorning};
    TestEnvironment env;
    ReplugPort port;
    CVarum2TestApp app;
};

TEST_F(UnplugTest, TheCaptionSaysSoWhileThePortIsLostAndMonitoringGoesOnWhenItIsBack) {
    ASSERT_TRUE(port.ok());
    Run([&](CQtDialogView* dlg) {
        StartOnHead(dlg);
        port.unplug();
        EXPECT_TRUE(WaitUntil([&] { return dlg->windowTitle() == LostCaption(); }))
            << dlg->windowTitle().toStdString();
        EXPECT_EQ(StartText(dlg), QStringLiteral("Stop"));
        EXPECT_FALSE(Combo(dlg, IDC_PORT)->isEnabled());

        // Lost: three tries of the port in this time; a loop that spun would burn about as much
        // CPU as the time it is given. The event loop sleeps meanwhile.
        const double before = ProcessCpuSeconds();
        std::this_thread::sleep_for(kThreeTries);
        EXPECT_LT(ProcessCpuSeconds() - before, 0.1) << "the reader spins while the port is lost";

        ASSERT_TRUE(port.replug());
        EXPECT_TRUE(WaitUntil([&] { return dlg->windowTitle() == QStringLiteral("Varum2 Test"); }));
        port.pty().send(kTail + kPacket);
        EXPECT_TRUE(
            WaitUntil([&] { return dlg->Dialog().m_session.Snapshot().nBytesReceived == 20; }));
        EXPECT_TRUE(WaitUntil([&] {
            return qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_RECEIVED))->text() ==
                   QStringLiteral("20");
        }));
        EXPECT_TRUE(port.pty().drainTransmitted().empty()) << "the reopened port transmitted";
        dlg->close();
    });

    const std::string log = Log();
    EXPECT_EQ(MissingInOrder(log, {Line("+++++", "port opened, speed 9600 +++++"),
                                   "Received byte: 0x02\r\n",
                                   Line("#####", "port lost: Input/output error #####"),
                                   Line("+++++", "port opened, speed 9600 +++++"),
                                   "Received byte: 0x00\r\n", "\tpacket text: 'OK~'\r\n",
                                   Line("-----", "port closed (speed 9600)-----"), "exit _____"}),
              "");
    EXPECT_EQ(CountOf(log, "Received byte: "), 20U);
    // The cut packet's end did not complete it: the one report is the whole packet's.
    EXPECT_EQ(CountOf(log, "Data block received"), 1U);
}

TEST_F(UnplugTest, StopWhileThePortIsLostIsFastAndLogsTheClosedLine) {
    ASSERT_TRUE(port.ok());
    Run([&](CQtDialogView* dlg) {
        StartOnHead(dlg);
        port.unplug();
        ASSERT_TRUE(WaitUntil([&] { return dlg->windowTitle() == LostCaption(); }));
        const auto before = std::chrono::steady_clock::now();
        QTest::mouseClick(dlg->GetDlgItem(IDC_START), Qt::LeftButton);
        // It returns at once; a bound well above that leaves room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
        EXPECT_EQ(StartText(dlg), QStringLiteral("Start"));
        EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Varum2 Test"));
        EXPECT_TRUE(Combo(dlg, IDC_PORT)->isEnabled());
        dlg->close();
    });
    EXPECT_EQ(MissingInOrder(Log(), {Line("#####", "port lost: Input/output error #####"),
                                     Line("-----", "port closed (speed 9600)-----"), "exit _____"}),
              "");
    EXPECT_EQ(CountOf(Log(), "port closed"), 1U);
}

TEST(PortAliasTest, TheByIdAliasStandsBesideThePortNameWhichStaysWhatIsChosen) {
    TestEnvironment env;
    QCoreApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QCoreApplication::setApplicationName(QStringLiteral("PortAliasTest"));
    ScratchDir dir;
    const std::string byId = dir.file("by-id");
    std::filesystem::create_directories(byId);
    std::filesystem::create_symlink("../../ttyUSB0", byId + "/usb-FTDI_FT232R_A1B2C3-if00-port0");
    env.SeedSettings(QStringLiteral("PortAliasTest"), {{"Port", "ttyUSB0"}});
    {
        TestDialog dlgParts;
        CQtDialogView& dlg = dlgParts.view;
        dlg.Dialog().SetPortSource([] {
            return std::vector<std::u16string>{u"ttyS0", u"ttyUSB0"};
        });
        dlg.Dialog().SetAliasFolder(byId);
        dlg.show();
        QComboBox* box = Combo(&dlg, IDC_PORT);
        ASSERT_EQ(box->count(), 2);
        const QAbstractItemModel* model = box->model();
        ASSERT_EQ(model->columnCount(), 2);
        EXPECT_EQ(model->index(0, 1).data().toString(), QString());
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
    EXPECT_EQ(env.ReadBack(QStringLiteral("PortAliasTest"))["Port"].toString(),
              QStringLiteral("ttyUSB0"));
}

} // namespace
