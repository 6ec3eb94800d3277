// Monitoring from the dialog, end to end: the real program object and dialog, a pty as the port,
// the bytes played on the pty's other end, the log file and the settings read back afterwards.
#include "UiTestSupport.h"

#include "app/AppInfo.h"
#include "res/resource.h"
#include "tests/support/FixedClock.h"
#include "tests/support/Pty.h"
#include "ui/Varum2TestApp.h"
#include "ui/qt/QtToolkit.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// The packet 7E 7E 05 01 02 00 10 48 49 7E, then a burst of line noise.
const std::string kPacket("\x7E\x7E\x05\x01\x02\x00\x10\x48\x49\x7E", 10);
const std::string kBurst(1000, 'A');

class MonitorTest : public testing::Test {
protected:
    MonitorTest() {
        port = QString::fromStdString(pty.portName());
        env.SeedSettings(BaseName(), {{"Speed", 9600}});
    }

    void Run(std::vector<std::u16string> ports, const std::function<void(CQtDialogView*)>& act) {
        RunApp(app, std::move(ports), act);
    }

    static QString BaseName() { return QString::fromStdU16String(GetProgramBaseName()); }
    std::string Log() const {
        return ReadFileBytes(env.Home() + QLatin1Char('/') + BaseName() + ".txt");
    }
    static QString Field(CQtDialogView* dlg, int id) {
        return qobject_cast<QLineEdit*>(dlg->GetDlgItem(id))->text();
    }
    static QString StartText(CQtDialogView* dlg) {
        return qobject_cast<QPushButton*>(dlg->GetDlgItem(IDC_START))->text();
    }
    static int64_t Counted(CQtDialogView* dlg) {
        return dlg->Dialog().m_reader.Counters().nBytesReceived;
    }

    FixedClock clock{FixedClock::kMorning};
    TestEnvironment env;
    TestPty pty;
    QString port;
    CVarum2TestApp app;
};

TEST_F(MonitorTest, StartCountStopAndCloseWhileMonitoring) {
    ASSERT_TRUE(pty.ok());
    const auto total = static_cast<int64_t>(kPacket.size() + kBurst.size());
    Run({port.toStdU16String()}, [&](CQtDialogView* dlg) {
        auto* start = dlg->GetDlgItem(IDC_START);
        QTest::mouseClick(start, Qt::LeftButton);
        // Started: relabelled and locked at once; the fields wait for the first refresh.
        EXPECT_EQ(StartText(dlg), QStringLiteral("Stop"));
        EXPECT_FALSE(Combo(dlg, IDC_PORT)->isEnabled());
        EXPECT_FALSE(Combo(dlg, IDC_SPEED)->isEnabled());
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

        pty.send(kPacket);
        pty.send(kBurst);
        EXPECT_TRUE(WaitUntil([&] { return Counted(dlg) == total; }));
        EXPECT_TRUE(WaitUntil([&] { return Field(dlg, IDC_RECEIVED) == QString::number(total); }));
        const int64_t waits = dlg->Dialog().m_reader.Counters().nWaitCount;
        EXPECT_GE(waits, 1);
        EXPECT_TRUE(
            WaitUntil([&] { return Field(dlg, IDC_WAIT_COUNT) == QString::number(waits); }));
        EXPECT_EQ(Field(dlg, IDC_PERIOD), QStringLiteral("0"));
        EXPECT_EQ(Field(dlg, IDC_BREAK_TIME), QStringLiteral("00:00:00.00"));
        EXPECT_EQ(Field(dlg, IDC_MAIN_TIME), QStringLiteral("00:00:00.00"));

        // Stopped by Enter: the button that was clicked has the focus, and Enter presses it.
        ASSERT_EQ(QApplication::focusWidget(), start);
        QTest::keyClick(start, Qt::Key_Return);
        EXPECT_TRUE(dlg->isVisible()) << "Enter closed the dialog";
        // The fields keep the last refresh although the counters are 0 again.
        EXPECT_EQ(StartText(dlg), QStringLiteral("Start"));
        EXPECT_TRUE(Combo(dlg, IDC_PORT)->isEnabled());
        EXPECT_TRUE(Combo(dlg, IDC_SPEED)->isEnabled());
        EXPECT_EQ(Counted(dlg), 0);
        QTest::qWait(600); // longer than the 500 ms refresh: a refresh after Stop would show
        EXPECT_EQ(Field(dlg, IDC_RECEIVED), QString::number(total));

        // A new start counts from 0, shown with its first refresh.
        QTest::mouseClick(start, Qt::LeftButton);
        EXPECT_EQ(Field(dlg, IDC_RECEIVED), QString::number(total));
        EXPECT_TRUE(WaitUntil([&] { return Field(dlg, IDC_RECEIVED) == QStringLiteral("0"); }));
        pty.send(kPacket);
        EXPECT_TRUE(WaitUntil([&] { return Field(dlg, IDC_RECEIVED) == QStringLiteral("10"); }));
        dlg->close(); // while monitoring
    });

    // The monitor never transmitted.
    EXPECT_TRUE(pty.drainTransmitted().empty());

    const std::string log = Log();
    const std::string name = pty.portName();
    const std::vector<std::string> inOrder = {
        "launched !!!!!\r\n",
        "\r\n+++++ 07:08:09.010 " + name + " port opened, speed 9600 +++++\r\n",
        "Received byte: 0x7E\t~\r\nReceived byte: 0x7E\t~\r\nReceived byte: 0x05\r\n",
        "\tHeader + 1st data byte received\r\n",
        "Received byte: 0x49\tI\r\nReceived byte: "
        "0x7E\t~\r\n========================================\r\n"
        "07:08:09.010\r\nData block received, length: 10\t\t7E 7E 05 01 02 00 10 48 49 7E \r\n",
        "\tpacket len: 5 (0x05), src addr: 1 (0x01), dst addr: 2 (0x02), flags: 0 (0x00), op code: "
        "16 (0x10)\r\n\tpacket text: 'HI~'\r\n",
        "Received byte: 0x41\tA\r\n",
        "\r\n----- 07:08:09.010 " + name + " port closed (speed 9600)-----\r\n",
        "\r\n+++++ 07:08:09.010 " + name + " port opened, speed 9600 +++++\r\n",
        "packet text: 'HI~'\r\n",
        "\r\n----- 07:08:09.010 " + name + " port closed (speed 9600)-----\r\n\r\n_____ ",
        "exit _____\r\n",
    };
    size_t at = 0;
    for (const std::string& piece : inOrder) {
        const size_t found = log.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece;
        at = found + piece.size();
    }
    EXPECT_EQ(at, log.size());
    auto back = env.ReadBack(BaseName());
    EXPECT_EQ(back["Port"].toString(), port);
    EXPECT_EQ(back["Speed"].toString(), QStringLiteral("9600"));
}

// A new log file chosen while monitoring: the box is shown, then monitoring stops with its usual
// line before the exit banner, and the settings are saved.
TEST_F(MonitorTest, ConfirmingANewLogFileWhileMonitoringStopsFirst) {
    ASSERT_TRUE(pty.ok());
    const QString chosen = env.Path(QStringLiteral("next.txt"));
    QString restart;
    Run({port.toStdU16String()}, [&](CQtDialogView* dlg) {
        QTest::mouseClick(dlg->GetDlgItem(IDC_START), Qt::LeftButton);
        pty.send(kPacket);
        EXPECT_TRUE(WaitUntil([&] { return Counted(dlg) == 10; }));
        WhenModal(
            [&, dlg](QWidget* w) {
                WhenModal([&](QWidget* box) { restart = AcknowledgeBox(box); }, dlg);
                AnswerFileDialog(w, env.Home(), QStringLiteral("next.txt"));
            },
            dlg);
        QTest::mousePress(dlg->GetDlgItem(IDC_LOG_FILE), Qt::LeftButton);
    });
    EXPECT_EQ(restart, QStringLiteral("The program will exit, please restart it."));
    const std::string log = Log();
    const size_t packet = log.find("packet text: 'HI~'");
    const size_t closed = log.find("port closed (speed 9600)-----\r\n\r\n_____ ");
    EXPECT_NE(packet, std::string::npos);
    EXPECT_NE(closed, std::string::npos);
    EXPECT_LT(packet, closed);
    auto back = env.ReadBack(BaseName());
    EXPECT_EQ(back["LogFile"].toString(), chosen);
    EXPECT_EQ(back["Port"].toString(), port);
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

} // namespace
