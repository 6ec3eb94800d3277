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
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <optional>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(MonitorTest, FailedStartShowsTheSystemTextAndStaysIdle) {
    struct Case {
        const char* what;
        int index; // the port selected; -1: none
        QString expected;
    };
    const std::vector<Case> cases = {
        // The system's text ends with its own line break; another one separates it from ours.
        {"missing port", 0,
         "No such file or directory\n\nFailed to start monitoring of port ttyVARUM404 with speed "
         "9600"},
        {"no port selected", -1,
         "Invalid argument\n\nFailed to start monitoring of port  with speed 9600"},
    };
    std::vector<QString> shown;
    Run({u"ttyVARUM404"}, [&](CQtDialogView* dlg) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Combo(dlg, IDC_PORT)->setCurrentIndex(c.index);
            WhenModal(
                [&](QWidget* w) {
                    auto* box = qobject_cast<QMessageBox*>(w);
                    ASSERT_NE(box, nullptr);
                    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the wait cursor";
                    EXPECT_EQ(box->icon(), QMessageBox::Critical);
                    EXPECT_EQ(box->windowTitle(), BaseName());
                    EXPECT_EQ(box->buttons().size(), 1);
                    shown.push_back(box->text());
                    box->button(QMessageBox::Ok)->click();
                },
                dlg);
            QTest::mouseClick(dlg->GetDlgItem(IDC_START), Qt::LeftButton);
            EXPECT_EQ(dlg->Dialog().m_bRunning, 0);
            EXPECT_EQ(StartText(dlg), QStringLiteral("Start"));
            EXPECT_TRUE(Combo(dlg, IDC_PORT)->isEnabled());
            EXPECT_TRUE(Combo(dlg, IDC_SPEED)->isEnabled());
            EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        }
        dlg->reject();
    });
    ASSERT_EQ(shown.size(), cases.size());
    const std::string log = Log();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(shown[i], cases[i].expected);
        std::string line = "\r\n????? 07:08:09.010 " + cases[i].expected.toStdString() + "\r\n";
        for (size_t n = line.find('\n', 3); n + 2 < line.size(); n = line.find('\n', n + 2)) {
            line.insert(n, "\r"); // the line breaks inside the text
        }
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(log.find("+++++"), std::string::npos);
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

// Makes a file that even root cannot write (immutable) or, for a user, a read-only one; undone
// when it goes. Empty reason() when neither is possible here.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const QString& path) : m_path(path.toStdString()) {
        m_fd = open(m_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (geteuid() != 0) {
            chmod(m_path.c_str(), 0444);
            m_reason = std::strerror(EACCES);
            return;
        }
        int flags = 0;
        if (ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            if (ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0) {
                m_reason = std::strerror(EPERM);
            }
        }
    }
    ~ReadOnlyFile() {
        int flags = 0;
        if (geteuid() == 0 && ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(m_fd, FS_IOC_SETFLAGS, &flags);
        }
        close(m_fd);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    const std::string& reason() const { return m_reason; }

private:
    std::string m_path;
    int m_fd = -1;
    std::string m_reason;
};

// A log that cannot be written: a box when the program starts and one when monitoring starts,
// each with the path, the system's reason and the way out; monitoring works all the same. A FIFO
// that nobody reads never holds the program: a signal still ends it.
TEST_F(MonitorTest, ALogThatCannotBeWrittenIsToldAndMonitoringStillWorks) {
    ASSERT_TRUE(pty.ok());
    const QString fifo = env.Path(QStringLiteral("fifo"));
    ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const QString held = env.Path(QStringLiteral("held.txt"));
    const int holder = open(held.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0); // as a running monitor holds its log
    const QString readOnlyPath = env.Path(QStringLiteral("read-only.txt"));
    const ReadOnlyFile readOnly(readOnlyPath);

    struct Case {
        const char* what;
        std::optional<QString> logFile; // the stored "LogFile"; none: the default
        bool noHome;                    // HOME names a folder that does not exist
        std::string reason;
        bool endBySignal; // SIGTERM while the first box is open
    };
    const std::vector<Case> cases = {
        {"missing folder", env.Path(QStringLiteral("no/such/dir/x.txt")), false,
         "No such file or directory", false},
        {"a folder", env.Home(), false, "Is a directory", false},
        {"/dev/full", QStringLiteral("/dev/full"), false, "No space left on device", false},
        {"empty path", QString(), false, "No such file or directory", false},
        {"HOME that does not exist", std::nullopt, true, "No such file or directory", false},
        {"held by another monitor", held, false, "in use by another monitor", false},
        {"read-only file", readOnlyPath, false, readOnly.reason(), false},
        {"FIFO that nobody reads", fifo, false, "No such device or address", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.reason.empty()) {
            continue; // no read-only file can be made here
        }
        TestEnvironment fresh;
        std::map<QString, QVariant> stored = {{"Speed", 9600}};
        if (c.logFile) {
            stored["LogFile"] = *c.logFile;
        }
        fresh.SeedSettings(BaseName(), stored);
        if (c.noHome) {
            setenv("HOME", fresh.Path(QStringLiteral("no-home")).toLocal8Bit().constData(), 1);
        }
        const QString shown =
            c.logFile.value_or(fresh.Path(QStringLiteral("no-home/")) + BaseName() + ".txt");

        CVarum2TestApp runner;
        CQtToolkit toolkit;
        runner.m_portSource = [this] { return std::vector<std::u16string>{port.toStdU16String()}; };
        BoxAnswerer boxes;
        if (c.endBySignal) {
            boxes.AnswerNextWith([](QWidget*) { raise(SIGTERM); });
        }
        int closed = -1;
        QTimer::singleShot(0, [&] {
            CQtDialogView* dlg = toolkit.View();
            QObject::connect(dlg, &QDialog::finished, [&](int r) { closed = r; });
            if (c.endBySignal) {
                return;
            }
            ASSERT_TRUE(WaitUntil([&] {
                return boxes.Boxes().size() == 1 && QApplication::activeModalWidget() == dlg;
            }));
            QTest::mouseClick(dlg->GetDlgItem(IDC_START), Qt::LeftButton);
            EXPECT_EQ(dlg->Dialog().m_bRunning, 1);
            EXPECT_EQ(boxes.Boxes().size(), 2u) << "no box when monitoring started";
            pty.send(kPacket);
            EXPECT_TRUE(WaitUntil([&] { return Counted(dlg) == 10; }));
            dlg->close();
        });
        runner.InitInstance(toolkit);
        runner.ExitInstance();

        EXPECT_EQ(closed, QDialog::Rejected);
        ASSERT_EQ(boxes.Boxes().size(), c.endBySignal ? 1u : 2u);
        for (const BoxAnswerer::Box& box : boxes.Boxes()) {
            EXPECT_EQ(box.icon, QMessageBox::Warning);
            EXPECT_FALSE(box.waitCursor);
            EXPECT_TRUE(box.text.contains(shown)) << box.text.toStdString();
            EXPECT_TRUE(box.text.contains(QString::fromStdString(c.reason)))
                << box.text.toStdString();
            EXPECT_TRUE(
                box.text.contains(QStringLiteral("Click the log path to choose another file.")))
                << box.text.toStdString();
        }
        // The user's path is kept for the next run.
        if (c.logFile) {
            EXPECT_EQ(fresh.ReadBack(BaseName())["LogFile"].toString(), *c.logFile);
        }
    }
    close(holder);
    EXPECT_EQ(ReadFileBytes(held), "");
}

// The disk fills up while monitoring and is freed again: one box for the whole episode however
// much text is lost, and the log says how much it was once writing works again.
TEST_F(MonitorTest, ADiskThatFillsUpIsToldInOneBox) {
    ASSERT_TRUE(pty.ok());
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may mount a tmpfs";
    }
    const QString mnt = env.Path(QStringLiteral("mnt"));
    QDir().mkpath(mnt);
    ASSERT_EQ(mount("tmpfs", mnt.toLocal8Bit().constData(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "size=256k,mode=0777"),
              0)
        << std::strerror(errno);
    const QString logPath = mnt + QStringLiteral("/monitor.txt");
    const std::string filler = (mnt + QStringLiteral("/filler")).toStdString();
    env.SeedSettings(BaseName(), {{"Speed", 9600}, {"LogFile", logPath}});
    BoxAnswerer boxes;
    Run({port.toStdU16String()}, [&](CQtDialogView* dlg) {
        QTest::mouseClick(dlg->GetDlgItem(IDC_START), Qt::LeftButton);
        ASSERT_TRUE(WaitUntil(
            [&] { return ReadFileBytes(logPath).find("port opened") != std::string::npos; }));
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::vector<char> block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        // Three rounds of text lost, each written and failed on its own.
        for (int round = 0; round < 3; ++round) {
            const uint64_t before = app.GetLogHealth().bytesLost;
            pty.send(kBurst);
            EXPECT_TRUE(WaitUntil([&] { return app.GetLogHealth().bytesLost > before; }));
        }
        EXPECT_TRUE(WaitUntil([&] { return boxes.Boxes().size() == 1; }));
        unlink(filler.c_str());
        pty.send(kPacket);
        EXPECT_TRUE(WaitUntil([&] { return app.GetLogHealth().state == LogState::Recovered; }));
        QTest::qWait(100); // a second box, which must not come, would show by now
        dlg->close();
    });
    const std::string log = ReadFileBytes(logPath);
    umount2(mnt.toLocal8Bit().constData(), MNT_DETACH);
    EXPECT_EQ(Count(log, " bytes of log text lost: No space left on device @@@@@\r\n"), 1U) << log;
    EXPECT_NE(log.find("packet text: 'HI~'"), std::string::npos);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(boxes.Boxes()[0].text.startsWith(QStringLiteral("Writing the log file failed")))
        << boxes.Boxes()[0].text.toStdString();
    EXPECT_TRUE(boxes.Boxes()[0].text.contains(QStringLiteral("No space left on device")));
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

} // namespace
