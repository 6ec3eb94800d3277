// The monitor dialog's behaviour, the program's only window, without a toolkit: port and speed
// choice, Start/Stop, the line counters, the log path (a press on it chooses the next run's log
// file), the always-on-top switch, the boxes that tell of a failed start and of a log that cannot
// be written, and the dialog's settings. A view (CDialogView) shows it: ui/qt/ on Linux. The
// handlers keep the names of the window's messages; the view calls them.
#pragma once

#include "app/LogHealthNews.h"
#include "app/LogWriter.h"
#include "app/MonitorSession.h"
#include "app/TapServer.h"
#include "line/PortList.h"
#include "line/Varum2.h"
#include "ui/DialogView.h"
#include "ui/SettingsStore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CVarum2TestDlg {
public:
    using PortSource = std::function<std::vector<std::u16string>()>;

    // The dialog's settings are read from and written to store, which must outlive the dialog.
    explicit CVarum2TestDlg(CSettingsStore& store);
    // Stops a run that is still going (through m_reader's own end).
    ~CVarum2TestDlg();
    CVarum2TestDlg(const CVarum2TestDlg&) = delete;
    CVarum2TestDlg& operator=(const CVarum2TestDlg&) = delete;

    // The view that shows the dialog, from before OnInitDialog until its window is gone; nullptr
    // when it goes, after OnDestroy. The dialog then calls on it no more, from no thread.
    void SetView(CDialogView* pView);
    // Where the port list comes from; the serial ports present by default.
    void SetPortSource(PortSource source);
    // Where the port list and the reader look for the ports' by-id aliases; kSerialByIdFolder by
    // default.
    void SetAliasFolder(std::string strFolder);
    // The application's log path, shown from the first display on.
    void SetLogPath(std::u16string strLogPath);
    // The application's log writer, whose troubles the dialog tells the user of: a log that
    // cannot be written when the dialog opens or when monitoring starts, and once for every later
    // time that writing fails. pLog must outlive the dialog.
    void SetLogWriter(CLogWriter* pLog);
    // Called when the user has chosen another log file for the next run, before the dialog ends.
    void SetLogFileChosenHandler(std::function<void()> fnChosen);

    // The name of the port selected in the port list; empty when none is.
    std::u16string GetSelectedPort();

    // The window's handlers, called by the view.
    bool OnInitDialog();
    void OnStartStop();
    void OnTimer(int nIDEvent);
    void OnSelChangeSpeed();
    void OnClickedOnTop();
    void OnChooseLogFile();
    void OnDestroy();
    // IDOK: transfer from the controls, then end the dialog.
    void OnOK();
    // The port went away or came back: the caption says "PORT lost, waiting" while it is gone.
    void OnLineStatusChanged();
    // A change of the log's health: a box for a failure not told yet.
    void OnLogHealth();

    // The dialog's state, as the window's messages leave it.
    std::u16string m_strLogFile;
    std::u16string m_strReceived;
    std::u16string m_strPeriod;
    std::u16string m_strBreakTime;
    std::u16string m_strMainTime;
    std::u16string m_strWaitCount;
    std::u16string m_strVersion = u"Version 1.0";
    int32_t m_bRunning = 0;
    int32_t m_bOnTop = 0;
    int m_nTimer = 0;
    // The run's packets for Wireshark and varum2mon --follow, on Linux, while monitoring: a tap
    // at $XDG_RUNTIME_DIR/varum2mon/PORT.tap that only this user (and root) may read. Before
    // m_reader, whose thread feeds it, so that it outlives that thread.
    CTapServer m_tap;
    CVarum2 m_reader;
    int32_t m_nSpeed = 0;
    // Starts and stops m_reader and logs its lines.
    CMonitorSession m_session{m_reader};

private:
    // Between the members and the controls: to them (false) or from them (true).
    void UpdateData(bool bSaveAndValidate);
    // The log's health changes reach OnLogHealth through the view, once there are both.
    void ListenToLog();
    void FillPortList();
    // Serves the tap of the port just opened; a tap that cannot be served is said on standard
    // error and monitoring goes on without it.
    void ServeTap();
    void LoadSettings();
    void SaveSettings();
    // A box now if the log cannot be written, told before or not.
    void WarnIfLogFails(const LogHealth& health);
    void ShowLogBox(const LogHealth& health);

    CSettingsStore& m_store;
    CDialogView* m_pView = nullptr;
    PortSource m_portSource;
    std::string m_strAliasFolder = kSerialByIdFolder;
    std::vector<std::u16string> m_ports;
    std::u16string m_strLogPath;
    std::function<void()> m_fnLogFileChosen;
    bool m_bDestroyed = false;
    CLogWriter* m_pLog = nullptr;
    CLogHealthNews m_logNews; // which failure of the log was told last
    bool m_bLogBoxOpen = false;
};
