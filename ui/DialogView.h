// What the monitor dialog's behaviour (CVarum2TestDlg) asks of a window toolkit. A view builds
// the window and its controls from the template in res/MainDialog and addresses them by their
// identifiers (res/resource.h); it shows what it is told, and calls the dialog's handlers when
// the user acts: OnInitDialog before the window first shows, OnStartStop, OnClickedOnTop,
// OnSelChangeSpeed, OnChooseLogFile (queued, after a press on the log path), OnTimer, OnOK for
// IDOK, and OnDestroy once as the window goes, however it is closed. Everything but Post is
// called on the user-interface thread.
#pragma once

#include "ui/WindowPlacement.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// A box that the user must dismiss with OK.
enum class BoxKind {
    Error,   // a failed Start
    Warning, // a log that cannot be written
    Notice,  // no icon: the restart notice
};

// An item of a drop-down list; detail, when there is one, stands beside the text in the
// dropped-down list (a port's by-id alias), and is never what is chosen.
struct ListItem {
    std::u16string text;
    std::u16string detail;
};

// A save-file chooser, as the log path asks for one.
struct FileChoice {
    std::u16string title;
    std::u16string defaultExtension; // added to a name typed without one
    std::u16string filterName;       // "Text files (*.txt)"
    std::u16string filterPattern;    // "*.txt"
    std::u16string initialName;      // the file name alone; no folder is given
};

class CDialogView {
public:
    virtual ~CDialogView() = default;

    // A control's text: a field, the version line, a button's caption. A field that already
    // shows the text is left alone; a new text is shown from its beginning.
    virtual void SetItemText(int nId, const std::u16string& text) = 0;
    virtual std::u16string GetItemText(int nId) = 0;
    virtual void EnableItem(int nId, bool bEnable) = 0;
    virtual void SetCheck(int nId, bool bChecked) = 0;
    virtual bool GetCheck(int nId) = 0;
    // A drop-down list: its items replaced, none selected; the selected index, -1 for none.
    virtual void SetListItems(int nId, const std::vector<ListItem>& items) = 0;
    virtual int GetCurSel(int nId) = 0;
    virtual void SetCurSel(int nId, int nIndex) = 0;

    virtual void SetCaption(const std::u16string& caption) = 0;
    // Keeps the window above all others, or takes it out of that band; it stays where it is.
    virtual void SetOnTop(bool bOnTop) = 0;
    // The window's placement: its outer rectangle in screen coordinates and whether it is
    // minimized. Set: moved there (the size stays) and minimized when the record says so.
    virtual WindowPlacement GetPlacement() = 0;
    virtual void SetPlacement(const WindowPlacement& placement) = 0;
    // The screens present.
    virtual std::vector<Screen> GetScreens() = 0;

    // OnTimer(nIDEvent) every nMilliseconds from now on, until KillTimer with the returned id.
    virtual int SetTimer(int nIDEvent, int nMilliseconds) = 0;
    virtual void KillTimer(int nTimer) = 0;
    // The busy cursor, from Begin to End.
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;

    // Shows a box over the dialog, captioned with the application's name, and returns when the
    // user has dismissed it. The dialog's timer keeps firing meanwhile.
    virtual void ShowBox(const std::u16string& text, BoxKind kind) = 0;
    // Asks for a file to save to; the full path chosen, or nothing when the user cancelled.
    virtual std::optional<std::u16string> AskSaveFile(const FileChoice& choice) = 0;
    // Ends the modal run with nResult (IDOK, IDCANCEL); OnDestroy runs before the window goes.
    virtual void EndDialog(int nResult) = 0;

    // Runs fn soon on the user-interface thread, unless the window is gone by then. Callable on
    // any thread; never waits. The only way from another thread to the dialog.
    virtual void Post(std::function<void()> fn) = 0;

protected:
    CDialogView() = default;
    CDialogView(const CDialogView&) = default;
    CDialogView& operator=(const CDialogView&) = default;
};
