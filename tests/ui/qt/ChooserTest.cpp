// Choosing the next run's log file: a press on the log path opens a save dialog; confirming it
// ends the program, and the next start writes to the chosen file.
#include "UiTestSupport.h"

#include "app/AppInfo.h"
#include "res/resource.h"
#include "ui/Varum2TestApp.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

class ChooserTest : public testing::Test {
protected:
    // Runs the program; act runs once the dialog shows.
    static void Run(CVarum2TestApp& app, const std::function<void(CQtDialogView*)>& act) {
        RunApp(app, {u"ttyS0"}, act);
    }
    static void PressLogPath(CQtDialogView* dlg) {
        QTest::mousePress(dlg->GetDlgItem(IDC_LOG_FILE), Qt::LeftButton, {}, QPoint(2, 2));
    }
    static QString BaseName() { return QString::fromStdU16String(GetProgramBaseName()); }
    QString DefaultLog() const { return env.Home() + QLatin1Char('/') + BaseName() + ".txt"; }

    TestEnvironment env;
};

TEST_F(ChooserTest, CancelChangesNothing) {
    CVarum2TestApp app;
    QString offered;
    QString title;
    bool stillOpen = false;
    Run(app, [&](CQtDialogView* dlg) {
        // The folder is gone: the dialog still opens, with the name alone.
        dlg->Dialog().m_strLogFile = u"/no/such/folder/board.txt";
        const QString shown = qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_LOG_FILE))->text();
        WhenModal(
            [&](QWidget* w) {
                auto* fd = qobject_cast<QFileDialog*>(w);
                ASSERT_NE(fd, nullptr);
                title = fd->windowTitle();
                EXPECT_EQ(fd->acceptMode(), QFileDialog::AcceptSave);
                EXPECT_EQ(fd->defaultSuffix(), QStringLiteral("txt"));
                EXPECT_EQ(fd->nameFilters(), QStringList{QStringLiteral("Text files (*.txt)")});
                EXPECT_FALSE(fd->testOption(QFileDialog::DontConfirmOverwrite));
                offered = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
                fd->reject();
            },
            dlg);
        PressLogPath(dlg);
        // The press itself was handled as usual: the field has the focus.
        EXPECT_EQ(dlg->focusWidget(), dlg->GetDlgItem(IDC_LOG_FILE));
        EXPECT_TRUE(WaitUntil([&] { return !offered.isEmpty(); }));
        EXPECT_TRUE(WaitUntil([&] { return QApplication::activeModalWidget() == dlg; }));
        stillOpen = dlg->isVisible();
        EXPECT_EQ(qobject_cast<QLineEdit*>(dlg->GetDlgItem(IDC_LOG_FILE))->text(), shown);
        dlg->reject();
    });
    EXPECT_EQ(title, QStringLiteral("Specify log-file"));
    EXPECT_EQ(offered, QStringLiteral("board.txt"));
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(app.m_bLogFileChanged, 0);
    EXPECT_EQ(env.ReadBack(BaseName())["LogFile"].toString(), DefaultLog());
}

TEST_F(ChooserTest, PressBesideTheFieldOpensNothing) {
    CVarum2TestApp app;
    bool opened = false;
    Run(app, [&](CQtDialogView* dlg) {
        QWidget* field = dlg->GetDlgItem(IDC_LOG_FILE);
        QWidget* group = dlg->Controls()[1]; // "Log file (click to change)"
        // On the group box's caption and frame, left of and below the field.
        for (const QPoint at : {QPoint(10, 3), QPoint(2, group->height() / 2),
                                QPoint(field->x() - group->x() + 5, group->height() - 2)}) {
            QTest::mousePress(group, Qt::LeftButton, {}, at);
            QTest::mouseRelease(group, Qt::LeftButton, {}, at);
        }
        // Nothing must open. A press in the field asks for the chooser through the event queue,
        // which runs within a pass of the event loop: 100 ms is many passes.
        QTimer::singleShot(100, dlg, [&opened, dlg] {
            QWidget* modal = QApplication::activeModalWidget();
            opened = modal != dlg;
            if (opened) {
                qobject_cast<QDialog*>(modal)->reject();
            }
            dlg->reject();
        });
    });
    EXPECT_FALSE(opened);
}

TEST_F(ChooserTest, ConfirmingEndsTheRunAndTheNextStartWritesTheNewFile) {
    const QString chosen = env.Path(QStringLiteral("chosen.txt"));
    QString restart;
    {
        CVarum2TestApp app;
        Run(app, [&](CQtDialogView* dlg) {
            WhenModal(
                [&, dlg](QWidget* w) {
                    WhenModal([&](QWidget* box) { restart = AcknowledgeBox(box); }, dlg);
                    AnswerFileDialog(w, env.Home(), QStringLiteral("chosen")); // suffix added
                },
                dlg);
            PressLogPath(dlg);
        });
        EXPECT_EQ(app.m_bLogFileChanged, 1);
        EXPECT_EQ(app.m_strLogFile, chosen.toStdU16String());
    }
    EXPECT_EQ(restart, QStringLiteral("The program will exit, please restart it."));
    // This run's exit banner still went to the old file; the new path is stored.
    EXPECT_NE(ReadFileBytes(DefaultLog()).find("exit _____"), std::string::npos);
    EXPECT_FALSE(QFile::exists(chosen));
    EXPECT_EQ(env.ReadBack(BaseName())["LogFile"].toString(), chosen);

    CVarum2TestApp next;
    Run(next, [](CQtDialogView* dlg) { dlg->reject(); });
    EXPECT_NE(ReadFileBytes(chosen).find("launched !!!!!"), std::string::npos);
    EXPECT_EQ(
        ReadFileBytes(DefaultLog()).find("launched", ReadFileBytes(DefaultLog()).find("exit")),
        std::string::npos);
}

} // namespace
