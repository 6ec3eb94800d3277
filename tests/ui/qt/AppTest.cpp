// The whole program: start banner, the dialog, every way of closing it, exit banner and the
// stored settings; in this process with a fixed clock, and as a renamed copy of the real program;
// the check for a display before the application is made.
#include "UiTestSupport.h"

#include "app/AppInfo.h"
#include "line/WideText.h"
#include "res/resource.h"
#include "tests/support/FixedClock.h"
#include "ui/Varum2TestApp.h"
#include "ui/qt/DisplayCheck.h"

#include <QComboBox>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

class AppTest : public testing::Test {
protected:
    // Runs the program; act runs once the dialog shows, and is handed it.
    void Run(const std::function<void(CQtDialogView*)>& act) {
        result = RunApp(app, {u"ttyS0", u"ttyUSB0"}, act);
    }

    QString BaseName() const { return QString::fromStdU16String(GetProgramBaseName()); }
    QString LogPath() const { return env.Home() + QLatin1Char('/') + BaseName() + ".txt"; }

    FixedClock clock{FixedClock::kMorning};
    TestEnvironment env;
    CVarum2TestApp app;
    int result = -1;
};

TEST_F(AppTest, EveryClosingPathSavesTheSettingsAndWritesTheExitBanner) {
    struct Path {
        const char* what;
        std::function<void(CQtDialogView*)> close;
        int result;
    };
    auto focused = [](CQtDialogView* dlg) {
        return dlg->focusWidget() != nullptr ? dlg->focusWidget() : static_cast<QWidget*>(dlg);
    };
    const std::vector<Path> paths = {
        {"Exit button",
         [](CQtDialogView* dlg) { QTest::mouseClick(dlg->GetDlgItem(IDCANCEL), Qt::LeftButton); },
         QDialog::Rejected},
        {"close box", [](CQtDialogView* dlg) { dlg->close(); }, QDialog::Rejected},
        {"Escape", [&](CQtDialogView* dlg) { QTest::keyClick(focused(dlg), Qt::Key_Escape); },
         QDialog::Rejected},
        {"Enter", [&](CQtDialogView* dlg) { QTest::keyClick(focused(dlg), Qt::Key_Return); },
         QDialog::Accepted},
        // Enter on a push button with the focus presses that button.
        {"Enter on the focused Exit button",
         [](CQtDialogView* dlg) {
             dlg->GetDlgItem(IDCANCEL)->setFocus();
             QTest::keyClick(dlg->GetDlgItem(IDCANCEL), Qt::Key_Enter, Qt::KeypadModifier);
         },
         QDialog::Rejected},
        {"SIGTERM", [](CQtDialogView*) { raise(SIGTERM); }, QDialog::Rejected},
        {"SIGINT", [](CQtDialogView*) { raise(SIGINT); }, QDialog::Rejected},
        {"SIGHUP", [](CQtDialogView*) { raise(SIGHUP); }, QDialog::Rejected},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.what);
        TestEnvironment fresh;
        CVarum2TestApp runner;
        const int closed = RunApp(runner, {u"ttyS0", u"ttyUSB0"}, [&](CQtDialogView* dlg) {
            Combo(dlg, IDC_PORT)->setCurrentIndex(1);
            path.close(dlg);
        });
        EXPECT_EQ(closed, path.result);

        const QString base = BaseName();
        const std::string banner =
            " 05-03-2025 07:08:09.010 " + base.toStdString() + " Version 1, 0, 0, 0 ";
        const QString log = fresh.Home() + QLatin1Char('/') + base + ".txt";
        EXPECT_EQ(ReadFileBytes(log),
                  "\r\n!!!!!" + banner + "launched !!!!!\r\n\r\n_____" + banner + "exit _____\r\n");
        auto back = fresh.ReadBack(base);
        EXPECT_EQ(back["LogFile"].toString(), log);
        EXPECT_EQ(back["Port"].toString(), QStringLiteral("ttyUSB0"));
        EXPECT_EQ(back["Speed"].toString(), QStringLiteral("115200"));
        EXPECT_EQ(back["OnTop"].toString(), QStringLiteral("0"));
        EXPECT_EQ(back["Pos"].toByteArray().size(), 44);
    }
}

TEST_F(AppTest, StoredLogPathIsUsedAndKeptAsOneText) {
    // A path with a comma is a list to QSettings unless it is written and read as one text; one
    // that a person typed in without quotes is still the text of its line.
    struct Case {
        const char* what;
        QString path;
        bool byHand;
    };
    const Case cases[] = {
        {"stored by the program", env.Path(QStringLiteral("board log, old.txt")), false},
        {"edited by hand", env.Path(QStringLiteral("a,b.txt")), true},
        {"edited by hand, with spaces", env.Path(QStringLiteral("board log, new, 2.txt")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.byHand) {
            env.SeedRawSettings(BaseName(), "[General]\nLogFile=" + c.path.toStdString() + "\n");
        } else {
            env.SeedSettings(BaseName(), {{"LogFile", c.path}});
        }
        Run([](CQtDialogView* dlg) { dlg->reject(); });
        EXPECT_NE(ReadFileBytes(c.path).find("launched !!!!!"), std::string::npos);
        EXPECT_FALSE(QFile::exists(LogPath()));
        EXPECT_EQ(env.ReadBack(BaseName())["LogFile"].toString(), c.path);
    }
}

TEST_F(AppTest, SignalWhileABoxIsOpenStillClosesEverything) {
    Run([](CQtDialogView* dlg) {
        WhenModal([](QWidget*) { raise(SIGTERM); }, dlg);
        Combo(dlg, IDC_PORT)->clear(); // Start with no port: the error box opens
        QTest::mouseClick(dlg->GetDlgItem(IDC_START), Qt::LeftButton);
    });
    EXPECT_EQ(result, QDialog::Rejected);
    const std::string log = ReadFileBytes(LogPath());
    EXPECT_NE(log.find("Failed to start monitoring of port  with speed 115200"), std::string::npos);
    EXPECT_NE(log.find("exit _____"), std::string::npos);
    EXPECT_EQ(env.ReadBack(BaseName())["Port"].toString(), QString());
}

// SIGUSR1, as logrotate sends it after renaming the log, opens the log anew and ends nothing: the
// start banner stays in the renamed file, the new one starts with the reopen line.
TEST_F(AppTest, Sigusr1OpensTheLogAnewAndEndsNothing) {
    bool bStillShown = false;
    Run([&](CQtDialogView* dlg) {
        ASSERT_TRUE(QFile::rename(LogPath(), LogPath() + ".1"));
        raise(SIGUSR1);
        QTest::qWait(300);
        bStillShown = dlg->isVisible();
        dlg->reject();
    });
    EXPECT_TRUE(bStillShown);
    const std::string banner =
        " 05-03-2025 07:08:09.010 " + BaseName().toStdString() + " Version 1, 0, 0, 0 ";
    EXPECT_EQ(ReadFileBytes(LogPath() + ".1"), "\r\n!!!!!" + banner + "launched !!!!!\r\n");
    EXPECT_EQ(ReadFileBytes(LogPath()),
              "&&&&& 05-03-2025 07:08:09.010 " + BaseName().toStdString() +
                  " log reopened &&&&&\r\n\r\n_____" + banner + "exit _____\r\n");
}

// The real program under another name, a copy or a link: its settings, log and banners take that
// name, its settings survive into a new process with their types, and SIGTERM ends it cleanly.
TEST(RenamedProgramTest, ProgramNamedOtherUsesItsOwnNameEverywhere) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "copy");
        TestEnvironment env;
        const QString program = env.Path(QStringLiteral("Other"));
        if (link) {
            ASSERT_TRUE(QFile::link(QStringLiteral(VARUM2TEST_PROGRAM), program));
        } else {
            ASSERT_TRUE(QFile::copy(QStringLiteral(VARUM2TEST_PROGRAM), program));
            QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
        }
        env.SeedSettings(QStringLiteral("Other"), {{"Speed", 9600}, {"OnTop", 7}});

        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), env.Home());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), env.ConfigDir());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted());
        const QString log = env.Path(QStringLiteral("Other.txt"));
        EXPECT_TRUE(
            WaitUntil([&] { return ReadFileBytes(log).find("launched") != std::string::npos; }));
        process.terminate(); // SIGTERM
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);

        const std::string text = ReadFileBytes(log);
        EXPECT_NE(text.find(" Other Version 1, 0, 0, 0 launched !!!!!\r\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find(" Other Version 1, 0, 0, 0 exit _____\r\n"), std::string::npos) << text;
        auto back = env.ReadBack(QStringLiteral("Other"));
        EXPECT_EQ(back["LogFile"].toString(), log);
        EXPECT_EQ(back["Speed"].toString(), QStringLiteral("9600"));
        EXPECT_EQ(back["OnTop"].toString(), QStringLiteral("1"));
        EXPECT_EQ(back["Pos"].toByteArray().size(), 44);
    }
}

// A platform for Qt: a display that opens, or one chosen by QT_QPA_PLATFORM or -platform; an
// empty value chooses nothing, and a display that does not open (a stale variable) is none. Without
// one, two lines under the program's name that say why and point to varum2mon.
TEST(DisplayCheckTest, PlatformFromTheEnvironmentOrTheArguments) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<const char*> args;
        std::set<std::string> opens; // the variables whose display opens
        bool platform;
        const char* why = ""; // what the first line says when there is no platform
    };
    const char* const kUnset = "(DISPLAY and WAYLAND_DISPLAY are not set, QT_QPA_PLATFORM names "
                               "no platform)";
    const Case cases[] = {
        {{}, {}, {}, false, kUnset},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
         {},
         {},
         false,
         kUnset},
        {{}, {"-platform"}, {}, false, kUnset},
        {{}, {"-platform", ""}, {}, false, kUnset},
        {{}, {"ttyUSB0", "-platform"}, {}, false, kUnset},
        {{{"DISPLAY", ":0"}}, {}, {"DISPLAY"}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, {}, {"WAYLAND_DISPLAY"}, true},
        {{{"DISPLAY", ":99"}},
         {},
         {},
         false,
         "(DISPLAY=:99 does not open, WAYLAND_DISPLAY is not set, QT_QPA_PLATFORM"},
        {{{"WAYLAND_DISPLAY", "wayland-9"}},
         {},
         {},
         false,
         "(DISPLAY is not set, WAYLAND_DISPLAY=wayland-9 does not open, QT_QPA_PLATFORM"},
        {{{"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", "wayland-0"}}, {}, {"WAYLAND_DISPLAY"}, true},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-9"}}, {}, {"DISPLAY"}, true},
        {{{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":99"}}, {}, {}, true},
        {{}, {"-platform", "offscreen"}, {}, true},
        {{}, {"--platform", "vnc"}, {}, true},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"Varum2Test"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const EnvLookup env = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        const DisplayProbe opens = [&](const char* variable, const EnvLookup&) {
            return c.opens.contains(variable);
        };
        std::ostringstream err;
        const int argc = static_cast<int>(argv.size());
        SCOPED_TRACE(testing::PrintToString(c.env) + testing::PrintToString(c.args));
        EXPECT_EQ(HasQtPlatform(argc, argv.data(), env, opens), c.platform);
        EXPECT_EQ(CheckDisplay(argc, argv.data(), env, opens, err, "Other"), c.platform);
        if (c.platform) {
            EXPECT_EQ(err.str(), "");
        } else {
            const std::string text = err.str();
            EXPECT_EQ(text.rfind(std::string("Other: no display to open a window on ") + c.why, 0),
                      0U)
                << text;
            EXPECT_NE(text.find("varum2mon --list"), std::string::npos) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
            EXPECT_TRUE(!text.empty() && text.back() == '\n');
        }
    }
}

} // namespace
