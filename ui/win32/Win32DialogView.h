// The monitor dialog's Win32 view: the modeless dialog made from the template IDD_MAIN_DIALOG of
// the program's resources (res/Varum2Test.rc.in), run in a message loop of its own until it has
// ended. It holds the window work only: it shows what the dialog's behaviour
// (ui/Varum2TestDlg.h) tells it and calls its handlers as the user acts. A left press on the log
// path, border included, is seen in the loop before it is dispatched and posts
// WM_CHOOSE_LOG_FILE; F1 (WM_HELP) does nothing; the minimized window draws the icon.
#pragma once

#include "ui/DialogView.h"
#include "ui/win32/Prompts.h"

#include <windows.h>

#include <atomic>

class CVarum2TestDlg;

// Posted by a press on the log path; runs the dialog's OnChooseLogFile.
inline constexpr UINT WM_CHOOSE_LOG_FILE = WM_USER + 1;

class CWin32DialogView final : public CDialogView {
public:
    // Shows dlg, which must outlive the view; boxes and the file chooser go through prompts.
    CWin32DialogView(CVarum2TestDlg& dlg, CPrompts& prompts);
    // Ends the window if it is still there (OnDestroy runs).
    ~CWin32DialogView() override;
    CWin32DialogView(const CWin32DialogView&) = delete;
    CWin32DialogView& operator=(const CWin32DialogView&) = delete;

    // Makes the window (OnInitDialog runs) and shows it; false when it cannot be made.
    bool Create();
    // Runs the window's messages until it has ended; IDOK or IDCANCEL.
    int DoModal();
    // One message of the loop; false once the window has ended.
    bool PumpOne(const MSG& msg);
    // Whether the window has ended.
    bool Ended() const { return m_bEnded; }

    // Called when the session ends (WM_ENDSESSION), after the window has ended; the process may
    // be ended as soon as it returns.
    void SetSessionEndHandler(std::function<void()> fn) { m_fnSessionEnd = std::move(fn); }

    HWND Window() const { return m_hWnd; }
    HICON Icon() const { return m_hIcon; }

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

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam);
    bool OnCommand(WORD nId, WORD nCode);
    void OnPaintIconic();
    void OnDestroyWindow();
    // The press on the log path, before the message is dispatched.
    void PreTranslateMessage(const MSG& msg);

    CVarum2TestDlg& m_dlg;
    CPrompts& m_prompts;
    HICON m_hIcon = nullptr;
    HWND m_hWnd = nullptr;
    // The window for Post from other threads; null once it is going.
    std::atomic<HWND> m_hPostTo{nullptr};
    HCURSOR m_hPrevCursor = nullptr;
    std::function<void()> m_fnSessionEnd;
    int m_nResult = IDCANCEL;
    bool m_bEnded = false;
};
