#include "ui/Varum2TestApp.h"

#include "app/AppInfo.h"
#include "ui/EndingSignals.h"
#include "ui/Settings.h"
#include "ui/Varum2TestDlg.h"
#include "ui/qt/QSettingsStore.h"

#include <QApplication>
#include <QFile>
#include <clocale>

CVarum2TestApp::CVarum2TestApp() = default;

CVarum2TestApp::~CVarum2TestApp() = default;

void CVarum2TestApp::WriteLog(std::u16string_view text) {
    m_log.WriteLog(text);
}

bool CVarum2TestApp::InitInstance() {
    // The settings live in ~/.config/Orvanta/<base name>.conf, the values at the top level.
    const std::string strFileBaseName = GetProgramFileBaseName();
    const std::u16string strBaseName = GetProgramBaseName();
    QCoreApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QCoreApplication::setApplicationName(QString::fromStdU16String(strBaseName));
    // The dialog is the program's only window; hiding it for a moment (the always-on-top switch)
    // must not end anything.
    QApplication::setQuitOnLastWindowClosed(false);

    // The path is used byte for byte; it is turned into text only to be shown.
    CQSettingsStore store;
    m_strLogPath = LoadLogPath(store, DefaultLogPath(strFileBaseName));
    m_strLogFile = QFile::decodeName(QByteArray::fromStdString(m_strLogPath)).toStdU16String();

    std::setlocale(LC_ALL, "");

    // From here on an ending signal closes the dialog as its close box does.
    m_pSignals = std::make_unique<CEndingSignals>();

    m_log.SetLogPath(m_strLogPath);
    // SIGUSR1 (logrotate's postrotate) opens the log file anew; it never waits for the disk.
    QObject::connect(m_pSignals.get(), &CEndingSignals::ReopenAsked,
                     [this, strBaseName] { m_log.Reopen(strBaseName); });
    InstallLogSink(&m_log);
    WriteStartBanner(strBaseName);
    // An open log is written at once, so that one that takes nothing (a full disk) is known before
    // the dialog shows; one that could not be opened keeps the banner for its next attempt.
    if (!m_log.Health().Failing()) {
        m_log.Flush();
    }

    std::u16string strChosenLogFile;
    {
        CVarum2TestDlg dlg;
        dlg.SetLogPath(m_strLogFile);
        dlg.SetLogWriter(&m_log);
        if (m_portSource) {
            dlg.SetPortSource(m_portSource);
        }
        QObject::connect(m_pSignals.get(), &CEndingSignals::Arrived, &dlg,
                         &CVarum2TestDlg::CloseAsCloseBox);
        QObject::connect(&dlg, &CVarum2TestDlg::LogFileChosen, [this] { m_bLogFileChanged = 1; });
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
        strChosenLogFile = dlg.m_strLogFile;
    }

    WriteExitBanner(strBaseName);
    if (m_bLogFileChanged != 0) {
        m_strLogFile = strChosenLogFile;
        m_strLogPath = QFile::encodeName(QString::fromStdU16String(m_strLogFile)).toStdString();
    }
    SaveLogPath(store, m_strLogPath);
    return false;
}

int CVarum2TestApp::ExitInstance() {
    UninstallLogSink(&m_log);
    m_log.Close();
    m_pSignals.reset();
    return 0;
}
