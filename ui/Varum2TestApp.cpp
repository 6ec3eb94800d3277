#include "ui/Varum2TestApp.h"

#include "app/AppInfo.h"
#include "ui/LogPath.h"
#include "ui/Settings.h"
#include "ui/Varum2TestDlg.h"

#include <clocale>

CVarum2TestApp::CVarum2TestApp() = default;

CVarum2TestApp::~CVarum2TestApp() = default;

void CVarum2TestApp::WriteLog(std::u16string_view text) {
    m_log.WriteLog(text);
}

bool CVarum2TestApp::InitInstance(CAppToolkit& toolkit) {
    m_pToolkit = &toolkit;
    // The settings of the maker and the program's own name: a copy or a link under another
    // name keeps its own.
    const std::string strFileBaseName = GetProgramFileBaseName();
    const std::u16string strBaseName = GetProgramBaseName();
    CSettingsStore& store = toolkit.OpenSettings(strBaseName);
    m_pStore = &store;
    m_strBaseName = strBaseName;
    m_bRunEnded = false;

    // The path is used byte for byte; it is turned into text only to be shown.
    m_strLogPath = LoadLogPath(store, DefaultLogPath(strFileBaseName));
    m_strLogFile = PathToText(m_strLogPath);

    std::setlocale(LC_ALL, "");

    // From here on a request to end closes the dialog as its close box does; SIGUSR1
    // (logrotate's postrotate) opens the log file anew, which never waits for the disk.
    toolkit.WatchRequests([this, strBaseName] { m_log.Reopen(strBaseName); });

    m_log.SetLogPath(m_strLogPath);
    m_log.SetNeverWait(true); // the port's reader thread keeps taking bytes while the log lags
    InstallLogSink(&m_log);
    WriteStartBanner(strBaseName);
    // An open log is written at once, so that one that takes nothing (a full disk) is known before
    // the dialog shows; one that could not be opened keeps the banner for its next attempt.
    if (!m_log.Health().Failing()) {
        m_log.Flush();
    }

    {
        CVarum2TestDlg dlg(store);
        dlg.SetLogPath(m_strLogFile);
        dlg.SetLogWriter(&m_log);
        if (m_portSource) {
            dlg.SetPortSource(m_portSource);
        }
        dlg.SetLogFileChosenHandler([this] { m_bLogFileChanged = 1; });
        m_pMainWnd = &dlg;
        toolkit.DoModal(dlg);
        EndRun();
        m_pMainWnd = nullptr;
    }
    return false;
}

void CVarum2TestApp::EndRun() {
    if (m_bRunEnded || m_pStore == nullptr) {
        return;
    }
    m_bRunEnded = true;
    WriteExitBanner(m_strBaseName);
    if (m_bLogFileChanged != 0 && m_pMainWnd != nullptr) {
        m_strLogFile = m_pMainWnd->m_strLogFile;
        m_strLogPath = TextToPath(m_strLogFile);
    }
    SaveLogPath(*m_pStore, m_strLogPath);
}

int CVarum2TestApp::ExitInstance() {
    UninstallLogSink(&m_log);
    m_log.Close();
    if (m_pToolkit != nullptr) {
        m_pToolkit->StopRequests();
    }
    return 0;
}
