// The application object: carries the desktop program from start to end, whatever the toolkit.
// InitInstance finds the settings and the log file, writes the start banner, runs the monitor
// dialog modally, then writes the exit banner and stores the log path; ExitInstance closes the
// log. Each toolkit's entry point (ui/qt/main.cpp) makes its CAppToolkit and runs these two.
#pragma once

#include "app/LogWriter.h"
#include "ui/AppToolkit.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class CVarum2TestDlg;

class CVarum2TestApp {
public:
    CVarum2TestApp();
    ~CVarum2TestApp();
    CVarum2TestApp(const CVarum2TestApp&) = delete;
    CVarum2TestApp& operator=(const CVarum2TestApp&) = delete;

    // Runs the whole program through toolkit, which must outlive ExitInstance. Always returns
    // false: there is no message loop after the dialog.
    bool InitInstance(CAppToolkit& toolkit);
    // The end of the run once the dialog has closed: the exit banner, and the log path stored.
    // InitInstance calls it; a toolkit whose system ends the process at once (the end of a
    // Windows session) calls it from inside the dialog's run. Only the first call does anything.
    void EndRun();
    // Closes the log; returns the process's exit code.
    int ExitInstance();

    // One text to the log, unchanged; callable from any thread.
    void WriteLog(std::u16string_view text);
    // How the log's writing stands.
    LogHealth GetLogHealth() const { return m_log.Health(); }

    // The log file's path as shown; m_strLogPath holds it byte for byte, as it is opened.
    std::u16string m_strLogFile;
    int32_t m_bLogFileChanged = 0;
    std::string m_strLogPath;

    // The dialog while it runs.
    CVarum2TestDlg* m_pMainWnd = nullptr;

    // Where the dialog takes its port list from; the serial ports present when empty.
    std::function<std::vector<std::u16string>()> m_portSource;

private:
    CLogWriter m_log;
    CAppToolkit* m_pToolkit = nullptr;
    CSettingsStore* m_pStore = nullptr;
    std::u16string m_strBaseName;
    bool m_bRunEnded = false;
};
