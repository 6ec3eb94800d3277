// A view of the monitor dialog without a window: it keeps what the dialog shows, acts as the user
// would, answers boxes and file choosers from a script, and runs posted work when told. The
// dialog's behaviour is tested on it with no toolkit, on every platform.
#pragma once

#include "ui/DialogView.h"
#include "ui/Varum2TestDlg.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CFakeView final : public CDialogView {
public:
    // A box as it was shown.
    struct Box {
        std::u16string text;
        BoxKind kind;
        bool bWaitCursor; // the busy cursor showed while it was open
    };

    // Shows dlg, which must outlive the view.
    explicit CFakeView(CVarum2TestDlg& dlg);
    // The window goes: OnDestroy, if it was shown and never closed.
    ~CFakeView() override;
    CFakeView(const CFakeView&) = delete;
    CFakeView& operator=(const CFakeView&) = delete;

    // What the user and the window system do.
    void Show();                          // the window shows first: OnInitDialog
    void Click(int nId);                  // a button or the check box
    void ChooseItem(int nId, int nIndex); // a list item, as the user picks it
    void PressLogPath();                  // queued, as the press is
    void Close();                         // the close box, Escape, Exit: IDCANCEL
    void Tick();                          // every timer that runs fires once

    // Runs the posted work until pred holds or timeout has passed; returns whether it holds.
    bool RunPostedUntil(const std::function<bool()>& pred,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs what has been posted so far.
    void RunPosted();

    // What the window shows.
    std::map<int, std::u16string> texts;
    std::map<int, bool> enabled;
    std::map<int, bool> checks;
    std::map<int, std::vector<ListItem>> lists;
    std::map<int, int> selections;
    std::u16string caption = u"Varum2 Test";
    bool bOnTop = false;
    WindowPlacement placement;
    std::vector<Screen> screens;
    std::map<int, int> timers; // id to milliseconds
    int nWaitCursor = 0;
    std::vector<Box> boxes;
    std::vector<FileChoice> fileChoices;
    std::optional<int> result; // how the dialog ended

    // What the user answers: called while each box is open; the next file chooser's answer.
    std::function<void(const Box&)> onBox;
    std::deque<std::optional<std::u16string>> fileAnswers;

    // CDialogView
    void SetItemText(int nId, const std::u16string& text) override { texts[nId] = text; }
    std::u16string GetItemText(int nId) override { return texts[nId]; }
    void EnableItem(int nId, bool bEnable) override { enabled[nId] = bEnable; }
    void SetCheck(int nId, bool bChecked) override { checks[nId] = bChecked; }
    bool GetCheck(int nId) override { return checks[nId]; }
    void SetListItems(int nId, const std::vector<ListItem>& items) override;
    int GetCurSel(int nId) override;
    void SetCurSel(int nId, int nIndex) override;
    void SetCaption(const std::u16string& text) override { caption = text; }
    void SetOnTop(bool bOn) override { bOnTop = bOn; }
    WindowPlacement GetPlacement() override { return placement; }
    void SetPlacement(const WindowPlacement& wp) override { placement = wp; }
    std::vector<Screen> GetScreens() override { return screens; }
    int SetTimer(int nIDEvent, int nMilliseconds) override;
    void KillTimer(int nTimer) override;
    void BeginWaitCursor() override { ++nWaitCursor; }
    void EndWaitCursor() override { --nWaitCursor; }
    void ShowBox(const std::u16string& text, BoxKind kind) override;
    std::optional<std::u16string> AskSaveFile(const FileChoice& choice) override;
    void EndDialog(int nResult) override;
    void Post(std::function<void()> fn) override;

private:
    CVarum2TestDlg& m_dlg;
    bool m_bShown = false;
    bool m_bDestroyed = false;
    std::map<int, int> m_timerEvents; // id to the dialog's event id
    int m_nNextTimer = 100;
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_queue;
};
