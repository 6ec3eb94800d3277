// The monitor dialog, the program's only window: port and speed choice, Start/Stop, the line
// counters, the log path (a press on it chooses the next run's log file) and the always-on-top
// switch. Built from the dialog template in res/MainDialog, fixed in size.
#pragma once

#include "app/LogWriter.h"
#include "app/MonitorSession.h"
#include "line/Varum2.h"
#include "ui/WindowPlacement.h"
#include "ui/qt/QSettingsStore.h"

#include <QDialog>
#include <QIcon>
#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLineEdit;

class CVarum2TestDlg : public QDialog {
    Q_OBJECT
public:
    using PortSource = std::function<std::vector<std::u16string>()>;

    CVarum2TestDlg();
    ~CVarum2TestDlg() override;

    // Where FillPortList takes the port names from; the serial ports present by default.
    void SetPortSource(PortSource source);
    // Where the port list and the reader look for the ports' by-id aliases; kSerialByIdFolder by
    // default.
    void SetAliasFolder(std::string strFolder);
    // The log path that the application writes to; the dialog shows it from its first display.
    void SetLogPath(std::u16string strLogPath);
    // The application's log writer, whose troubles the dialog tells the user of: a log that
    // cannot be written when the dialog opens or when monitoring starts, and once for every
    // later time that writing fails. pLog must outlive the dialog.
    void SetLogWriter(CLogWriter* pLog);

    // Shows the dialog and runs it until it is closed; returns IDOK or IDCANCEL.
    int DoModal();

    // The widget of a control identifier, nullptr when there is none.
    QWidget* GetDlgItem(int nId) const;
    // The widgets in template order, one for each control record.
    const std::vector<QWidget*>& Controls() const { return m_controls; }

    // Dialog units to pixels, from the dialog font's metrics.
    QRect MapDialogRect(int x, int y, int cx, int cy) const;

    std::u16string GetSelectedPort() const;

    // Ends the dialog exactly as its close box does; also for the ending signals.
    void CloseAsCloseBox();

    // Members, in declared order.
    std::u16string m_strLogFile;
    QIcon m_hIcon;
    QComboBox* m_cbPort = nullptr;
    QComboBox* m_cbSpeed = nullptr;
    std::u16string m_strReceived;
    std::u16string m_strPeriod;
    std::u16string m_strBreakTime;
    std::u16string m_strMainTime;
    std::u16string m_strWaitCount;
    std::u16string m_strVersion = u"Version 1.0";
    int32_t m_bRunning = 0;
    int32_t m_bOnTop = 0;
    int m_nTimer = 0;
    CVarum2 m_reader;
    int32_t m_nSpeed = 0;
    // Starts and stops m_reader and logs its lines.
    CMonitorSession m_session{m_reader};

    // What the user does.
    void OnStartStop();
    void OnClickedOnTop();
    void OnSelChangeSpeed();
    void OnChooseLogFile();
    void OnTimer(int nIDEvent);
    // The port went away or came back: the caption says "PORT lost, waiting" while it is gone.
    void OnLineStatusChanged();

    // IDOK: transfer from the controls, then end the dialog.
    void OnOK();

signals:
    // The user has chosen another log file for the next run; the dialog closes next.
    void LogFileChosen();
    // The log's health has changed; emitted on any thread, handled queued on the dialog's.
    void LogHealthChanged();

protected:
    void setVisible(bool bVisible) override;
    void done(int nResult) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    void timerEvent(QTimerEvent* pEvent) override;

private:
    void CreateControls();
    void OnInitDialog();
    void OnDestroy();
    void UpdateData(bool bSaveAndValidate);
    void FillPortList();
    void ShowPortAliases();
    void LoadSettings();
    void SaveSettings();
    void ConnectSignals();
    void ApplyOnTop();
    void PlaceWindow(const WindowPlacement& placement);
    // A change of the log's health: a box for a failure not told yet.
    void OnLogHealth();
    // A box now if the log cannot be written, told before or not.
    void WarnIfLogFails(const LogHealth& health);
    void ShowLogBox(const LogHealth& health);

    std::vector<QWidget*> m_controls;
    QLineEdit* m_pLogField = nullptr;
    PortSource m_portSource;
    std::string m_strAliasFolder = kSerialByIdFolder;
    std::u16string m_strLogPath;
    int m_nBaseX = 1;
    int m_nBaseY = 1;
    bool m_bInitialized = false;
    bool m_bDestroyed = false;
    CLogWriter* m_pLog = nullptr;
    CQSettingsStore m_store;
    uint64_t m_nLogEpisodeShown = 0; // the log failure last told in a box
    bool m_bLogBoxOpen = false;
};
