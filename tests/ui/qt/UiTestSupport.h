// Helpers of the desktop-program tests: a fresh settings folder and home for each test, settings
// read back as a new process would read them, waiting on the event loop, answering modal boxes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/Varum2TestDlg.h"
#include "ui/qt/QSettingsStore.h"
#include "ui/qt/QtDialogView.h"

class CVarum2TestApp;
class QComboBox;
class QTimer;
class QWidget;

// A temporary home and settings folder for one test. The settings are those of the application
// name that QCoreApplication has when they are used.
class TestEnvironment {
public:
    TestEnvironment();
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    QString Path(const QString& name) const { return m_dir.filePath(name); }
    QString Home() const { return m_dir.path(); }
    QString ConfigDir() const { return m_dir.filePath(QStringLiteral("config")); }
    QString SettingsFile(const QString& appName) const;

    // Leaves the settings that an earlier run would have left: written by QSettings elsewhere
    // and moved into place, so that this process has never seen them.
    void SeedSettings(const QString& appName, const std::map<QString, QVariant>& values) const;
    // Leaves a settings file with this text, as a person may have edited it.
    void SeedRawSettings(const QString& appName, const std::string& text) const;
    // The settings in the file as a new process reads them (texts, not the values written).
    std::map<QString, QVariant> ReadBack(const QString& appName) const;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
};

// Runs the whole program on Qt with ports as its port list; act runs once the dialog shows, and is
// handed its view. Expects a clean run and returns how the dialog ended (QDialog::Accepted or
// QDialog::Rejected), or -1 when it never ended.
int RunApp(CVarum2TestApp& app, std::vector<std::u16string> ports,
           const std::function<void(CQtDialogView*)>& act);

// A dialog and its Qt view on the settings of QCoreApplication's names, without the program
// around them.
struct TestDialog {
    CQSettingsStore store;
    CVarum2TestDlg model{store};
    CQtDialogView view{model};
};

// The drop-down list of a control identifier.
QComboBox* Combo(const CQtDialogView* view, int nId);

// Runs the event loop until pred holds or about ten seconds have passed; returns pred().
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

// Once a modal widget other than except shows, calls answer with it from the event loop; fails
// the test when none shows within about ten seconds.
void WhenModal(const std::function<void(QWidget*)>& answer, QWidget* except = nullptr);

// Answers Qt's own file dialog: in folder, the name typed and confirmed with Return.
void AnswerFileDialog(QWidget* dialog, const QString& folder, const QString& name);
// Clicks the OK button of a message box; returns its text.
QString AcknowledgeBox(QWidget* box);

// While it lives, answers every message box that opens (but except) with OK, and keeps what
// each one showed.
class BoxAnswerer {
public:
    struct Box {
        int icon;
        QString text;
        bool waitCursor; // the wait cursor showed while the box was open
    };
    explicit BoxAnswerer(QWidget* except = nullptr);
    ~BoxAnswerer();
    BoxAnswerer(const BoxAnswerer&) = delete;
    BoxAnswerer& operator=(const BoxAnswerer&) = delete;

    const std::vector<Box>& Boxes() const { return m_boxes; }
    // Runs instead of OK for the next box, which it is handed.
    void AnswerNextWith(std::function<void(QWidget*)> answer) { m_next = std::move(answer); }

private:
    QTimer* m_pPoll;
    std::vector<Box> m_boxes;
    std::function<void(QWidget*)> m_next;
};

std::string ReadFileBytes(const QString& path);
