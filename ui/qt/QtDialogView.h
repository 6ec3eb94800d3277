// The monitor dialog's Qt view: the window built from the dialog template in res/MainDialog,
// fixed in size, with its icon. It holds the widget work only: it shows what the dialog's
// behaviour (ui/Varum2TestDlg.h) tells it and calls its handlers as the user acts. Enter presses
// the push button that has the focus, elsewhere it is IDOK; F1 does nothing.
#pragma once

#include "res/MainDialog.h"
#include "ui/DialogView.h"

#include <QDialog>
#include <QIcon>
#include <map>
#include <vector>

class CVarum2TestDlg;
class QComboBox;
class QLineEdit;

class CQtDialogView final : public QDialog, public CDialogView {
    Q_OBJECT
public:
    // Shows dlg, which must outlive the view.
    explicit CQtDialogView(CVarum2TestDlg& dlg);
    // Runs the dialog's OnDestroy if the window was shown and never closed.
    ~CQtDialogView() override;

    // The dialog's behaviour behind this view.
    CVarum2TestDlg& Dialog() const { return m_dlg; }

    // Shows the dialog and runs it until it is closed; returns IDOK or IDCANCEL.
    int DoModal();

    // The widget of a control identifier, nullptr when there is none.
    QWidget* GetDlgItem(int nId) const;
    // The widgets in template order, one for each control record.
    const std::vector<QWidget*>& Controls() const { return m_controls; }

    // Dialog units to pixels, from the dialog font's metrics.
    QRect MapDialogRect(int x, int y, int cx, int cy) const;

    // Ends the dialog exactly as its close box does; also for the ending signals.
    void CloseAsCloseBox();

    // CDialogView
    void SetItemText(int nId, const std::u16string& text) override;
    std::u16string GetItemText(int nId) override;
    void EnableItem(int nId, bool bEnable) override;
    void SetCheck(int nId, bool bChecked) override;
    bool GetCheck(int nId) override;
    void SetListItems(int nId, const std::vector<ListItem>& items) override;
    int GetCurSel(int nId) override;
    void SetCurSel(int nId, int nIndex) override;
    void SetCaption(const std::u16string& caption) override;
    void SetOnTop(bool bOnTop) override;
    WindowPlacement GetPlacement() override;
    void SetPlacement(const WindowPlacement& placement) override;
    std::vector<Screen> GetScreens() override;
    int SetTimer(int nIDEvent, int nMilliseconds) override;
    void KillTimer(int nTimer) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    void ShowBox(const std::u16string& text, BoxKind kind) override;
    std::optional<std::u16string> AskSaveFile(const FileChoice& choice) override;
    void EndDialog(int nResult) override;
    void Post(std::function<void()> fn) override;

protected:
    void setVisible(bool bVisible) override;
    void done(int nResult) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    void timerEvent(QTimerEvent* pEvent) override;

private:
    void CreateControls();
    QWidget* CreateControl(const ControlRecord& rec, QRect& rect);
    void ConnectSignals();
    QComboBox* ComboBox(int nId) const;
    // The second column of the dropped-down port list: each port's by-id alias.
    void ShowDetails(QComboBox* pCombo, const std::vector<ListItem>& items);

    CVarum2TestDlg& m_dlg;
    QIcon m_icon;
    std::vector<QWidget*> m_controls;
    QLineEdit* m_pLogField = nullptr;
    int m_nBaseX = 1;
    int m_nBaseY = 1;
    bool m_bInitialized = false;
    bool m_bDestroyed = false;
    std::map<int, int> m_timers; // Qt's timer id to the dialog's
};
