/*
 * Gives each test its own home and settings folder, and writes and reads settings files there the
 * way another process would. TestEnvironment points QSettings's user-scope paths at config/ in a
 * temporary folder and swaps HOME while it lives; SeedSettings and SeedRawSettings place files
 * there, and ReadBack reads a fresh copy. WaitUntil, WhenModal and BoxAnswerer poll every 10 ms
 * from the event loop, so they act only while something runs that loop, such as a modal exec or
 * QTest::qWait. RunApp runs the whole program on CQtToolkit and schedules the test's actions for
 * the first pass of its event loop.
 */
#include "UiTestSupport.h"

#include "ui/Varum2TestApp.h"
#include "ui/qt/QtToolkit.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>

TestEnvironment::TestEnvironment() {
    // Both native and INI user-scope settings land in this test's config folder.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, ConfigDir());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, ConfigDir());
    if (const char* home = std::getenv("HOME")) {
        m_oldHome = home;
    }
    // The old HOME is kept in m_oldHome so the destructor can put it back.
    setenv("HOME", m_dir.path().toLocal8Bit().constData(), 1);
}

TestEnvironment::~TestEnvironment() {
    setenv("HOME", m_oldHome.constData(), 1);
}

QString TestEnvironment::SettingsFile(const QString& appName) const {
    // For "SettingsTest" this gives <temp>/config/<organization folder>/SettingsTest.conf.
    return ConfigDir() + QStringLiteral("/Orvanta/") + appName + QStringLiteral(".conf");
}

void TestEnvironment::SeedSettings(const QString& appName,
                                   const std::map<QString, QVariant>& values) const {
    const QString staging = Path(QStringLiteral("staging.conf"));
    {
        QSettings settings(staging, QSettings::IniFormat);
        for (const auto& [name, value] : values) {
            settings.setValue(name, value);
        }
    }
    QDir().mkpath(ConfigDir() + QStringLiteral("/Orvanta"));
    // The old file is removed first, because QFile::rename does not replace an existing file.
    QFile::remove(SettingsFile(appName));
    QFile::rename(staging, SettingsFile(appName));
}

void TestEnvironment::SeedRawSettings(const QString& appName, const std::string& text) const {
    QDir().mkpath(ConfigDir() + QStringLiteral("/Orvanta"));
    QFile file(SettingsFile(appName));
    // Truncate makes the new text replace an earlier, longer file completely.
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text.data(), static_cast<qint64>(text.size()));
}

std::map<QString, QVariant> TestEnvironment::ReadBack(const QString& appName) const {
    // The counter is shared by every environment in the process, so each call reads a file under a
    // name not opened before. If the settings file is missing, the copy fails and the map comes
    // back empty.
    static int counter = 0;
    const QString copy = Path(QStringLiteral("readback-%1.conf").arg(++counter));
    QFile::copy(SettingsFile(appName), copy);
    const QSettings settings(copy, QSettings::IniFormat);
    std::map<QString, QVariant> values;
    for (const QString& key : settings.allKeys()) {
        // Values come back as parsed from the text, so numbers are strings; callers compare them
        // with toString().
        values[key] = settings.value(key);
    }
    return values;
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    // pred is checked before each 10 ms wait, so a pred that is already true returns at once
    // without running the loop. The count assumes each wait takes its nominal 10 ms: 10000 ms
    // allows about 1000 waits.
    for (int waited = 0; !pred(); waited += 10) {
        if (waited >= timeoutMs) {
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

void WhenModal(const std::function<void(QWidget*)>& answer, QWidget* except) {
    // The timer is parented to qApp so it outlives the caller. tries is shared, so all copies of
    // the lambda keep one count: 1000 ticks of 10 ms is about ten seconds.
    auto* poll = new QTimer(qApp);
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, answer, except] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && modal != except && modal->isVisible()) {
            // The timer is stopped before answer runs, so it cannot fire again for the same
            // widget. deleteLater frees it once control is back in the event loop.
            poll->stop();
            poll->deleteLater();
            answer(modal);
        } else if (++*tries > 1000) {
            poll->stop();
            poll->deleteLater();
            ADD_FAILURE() << "no modal box showed";
        }
    });
    poll->start(10);
}

void AnswerFileDialog(QWidget* dialog, const QString& folder, const QString& name) {
    auto* fileDialog = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(fileDialog, nullptr);
    fileDialog->setDirectory(folder);
    // This object name belongs to Qt's own file dialog, which main asks for with
    // AA_DontUseNativeDialogs.
    auto* edit = fileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setText(name);
    QTest::keyClick(edit, Qt::Key_Return);
}

QString AcknowledgeBox(QWidget* box) {
    auto* messageBox = qobject_cast<QMessageBox*>(box);
    if (messageBox == nullptr) {
        ADD_FAILURE() << "not a message box";
        return {};
    }
    const QString text = messageBox->text();
    messageBox->button(QMessageBox::Ok)->click();
    return text;
}

BoxAnswerer::BoxAnswerer(QWidget* except) : m_pPoll(new QTimer(qApp)) {
    // The "answered" property marks a box already handled, since a clicked box can still be the
    // active modal widget on the next tick. Each box is recorded with its icon, its text and
    // whether a wait cursor was set.
    QObject::connect(m_pPoll, &QTimer::timeout, [this, except] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box == except || !box->isVisible() ||
            box->property("answered").toBool()) {
            return;
        }
        box->setProperty("answered", true);
        m_boxes.push_back({box->icon(), box->text(), QGuiApplication::overrideCursor() != nullptr});
        if (m_next) {
            // m_next is moved out and cleared before the call, so it answers exactly one box, and
            // an answer that calls AnswerNextWith keeps the new one.
            auto answer = std::move(m_next);
            m_next = nullptr;
            answer(box);
        } else {
            box->button(QMessageBox::Ok)->click();
        }
    });
    m_pPoll->start(10);
}

BoxAnswerer::~BoxAnswerer() {
    // Deleting the timer removes its connection, so the lambda holding this no longer runs once
    // the answerer is gone.
    delete m_pPoll;
}

std::string ReadFileBytes(const QString& path) {
    // The whole file is read as binary bytes; a missing file gives an empty string.
    std::ifstream in(path.toStdString(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int RunApp(CVarum2TestApp& app, std::vector<std::u16string> ports,
           const std::function<void(CQtDialogView*)>& act) {
    app.m_portSource = [ports = std::move(ports)] { return ports; };
    CQtToolkit toolkit;
    int result = -1;
    // This runs on the first pass of the event loop that InitInstance starts. The lambda captures
    // toolkit and result by reference, and both live until InitInstance returns. result stays -1
    // when finished never fires.
    QTimer::singleShot(0, [&] {
        if (toolkit.View() == nullptr) {
            ADD_FAILURE() << "the dialog does not run";
            return;
        }
        QObject::connect(toolkit.View(), &QDialog::finished, [&result](int r) { result = r; });
        act(toolkit.View());
    });
    EXPECT_FALSE(app.InitInstance(toolkit));
    EXPECT_EQ(app.ExitInstance(), 0);
    return result;
}

QComboBox* Combo(const CQtDialogView* view, int nId) {
    // qobject_cast gives nullptr when the control is missing or is not a combo box.
    return qobject_cast<QComboBox*>(view->GetDlgItem(nId));
}
