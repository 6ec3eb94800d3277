/*
 * Runs the dialog as a Win32 window with its own message loop. Window messages and control
 * commands go to the CVarum2TestDlg behaviour, and the behaviour's CDialogView calls act on the
 * window's controls. Create builds the window from IDD_MAIN_DIALOG, and WM_INITDIALOG stores the
 * view in DWLP_USER so that later messages reach OnMessage. DoModal pumps messages until m_bEnded
 * is set, which happens in WM_DESTROY or when Create fails; EndDialog records the result and
 * destroys the window. Post carries functions as heap objects in WM_RUN_POSTED messages sent to
 * m_hPostTo, which is cleared when the window is destroyed.
 */
#include "ui/win32/Win32DialogView.h"

#include "app/AppInfo.h"
#include "res/resource.h"
#include "ui/Varum2TestDlg.h"
#include "ui/win32/WideChars.h"

#include <memory>

namespace {

// Carries a function of Post, owned by the message, in its lParam.
constexpr UINT WM_RUN_POSTED = WM_APP + 1;

// The window procedure's view, kept in the dialog's user data from WM_INITDIALOG on.
CWin32DialogView* ViewOf(HWND hWnd) {
    // Gives nullptr for any message that arrives before WM_INITDIALOG has stored the view;
    // DialogProc then answers FALSE.
    return reinterpret_cast<CWin32DialogView*>(GetWindowLongPtrW(hWnd, DWLP_USER));
}

} // namespace

// The view is registered with the dialog at once, before any window exists; the icon comes from
// the program's own module.
CWin32DialogView::CWin32DialogView(CVarum2TestDlg& dlg, CPrompts& prompts)
    : m_dlg(dlg), m_prompts(prompts),
      m_hIcon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME))) {
    m_dlg.SetView(this);
}

// Destroying the window here still runs WM_DESTROY, and so the dialog's OnDestroy, while the view
// is alive; only then is the dialog detached.
CWin32DialogView::~CWin32DialogView() {
    if (m_hWnd != nullptr && !m_bEnded) {
        EndDialog(IDCANCEL);
    }
    m_dlg.SetView(nullptr);
}

bool CWin32DialogView::Create() {
    // WM_INITDIALOG, and with it OnInitDialog, comes before the window shows.
    m_hWnd = CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN_DIALOG),
                                nullptr, &DialogProc, reinterpret_cast<LPARAM>(this));
    // The view counts as ended, and DoModal answers IDCANCEL.
    if (m_hWnd == nullptr) {
        m_bEnded = true;
        return false;
    }
    return true;
}

// Creates the window on the first call. The loop also stops when GetMessageW returns 0 (WM_QUIT)
// or -1; m_nResult holds whatever EndDialog last set.
int CWin32DialogView::DoModal() {
    if (m_hWnd == nullptr && !Create()) {
        return IDCANCEL;
    }
    MSG msg;
    while (!m_bEnded && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        PumpOne(msg);
    }
    return m_nResult;
}

// Returns whether the dialog still runs after this message, so messages can be pumped one at a
// time.
bool CWin32DialogView::PumpOne(const MSG& msg) {
    PreTranslateMessage(msg);
    // Once the dialog has ended, m_hWnd names a destroyed window, so messages skip
    // IsDialogMessageW and go straight to their windows. Otherwise the dialog handles its own
    // keys, such as Tab and Escape.
    if (m_bEnded || !IsDialogMessageW(m_hWnd, const_cast<MSG*>(&msg))) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return !m_bEnded;
}

void CWin32DialogView::PreTranslateMessage(const MSG& msg) {
    // Only left presses are watched, in the client area or on a border.
    if (m_bEnded || (msg.message != WM_LBUTTONDOWN && msg.message != WM_NCLBUTTONDOWN)) {
        return;
    }
    // Presses on other windows are ignored, including a message box the dialog owns, since that is
    // not its child.
    if (msg.hwnd != m_hWnd && !IsChild(m_hWnd, msg.hwnd)) {
        return;
    }
    // When the field is missing or gone, no file choice is offered.
    const HWND hLog = GetDlgItem(m_hWnd, IDC_LOG_FILE);
    if (hLog == nullptr || !IsWindow(hLog)) {
        return;
    }
    // Where the press was, on the screen: a client press is in the window's own coordinates,
    // one on a border (non-client) already on the screen's.
    POINT pt{static_cast<short>(LOWORD(msg.lParam)), static_cast<short>(HIWORD(msg.lParam))};
    // The coordinates are signed 16-bit values, so a press on a screen at negative x keeps its
    // sign: 0xFFF6 becomes -10.
    if (msg.message == WM_LBUTTONDOWN) {
        ClientToScreen(msg.hwnd, &pt);
    }
    RECT rect;
    GetWindowRect(hLog, &rect);
    // The field's whole window rectangle counts, its border included.
    if (PtInRect(&rect, pt)) {
        // Chosen after the press has been handled as usual.
        PostMessageW(m_hWnd, WM_CHOOSE_LOG_FILE, 0, 0);
    }
}

// The lParam of WM_INITDIALOG is the pointer passed to CreateDialogParamW. Storing it first lets
// every later message find the view. TRUE from OnInitDialog lets the system set the default focus.
INT_PTR CALLBACK CWin32DialogView::DialogProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam) {
    if (nMsg == WM_INITDIALOG) {
        auto* pView = reinterpret_cast<CWin32DialogView*>(lParam);
        SetWindowLongPtrW(hWnd, DWLP_USER, lParam);
        pView->m_hWnd = hWnd;
        // From here on, Post can deliver to the window.
        pView->m_hPostTo.store(hWnd);
        SendMessageW(hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(pView->m_hIcon));
        SendMessageW(hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(pView->m_hIcon));
        return pView->m_dlg.OnInitDialog() ? TRUE : FALSE;
    }
    CWin32DialogView* pView = ViewOf(hWnd);
    // FALSE leaves an unhandled message to the default dialog handling.
    return pView != nullptr ? pView->OnMessage(nMsg, wParam, lParam) : FALSE;
}

INT_PTR CWin32DialogView::OnMessage(UINT nMsg, WPARAM wParam, LPARAM lParam) {
    switch (nMsg) {
    case WM_COMMAND:
        // LOWORD is the control identifier and HIWORD the notification code.
        return OnCommand(LOWORD(wParam), HIWORD(wParam)) ? TRUE : FALSE;
    case WM_TIMER:
        // wParam is the timer identifier given to ::SetTimer.
        m_dlg.OnTimer(static_cast<int>(wParam));
        return TRUE;
    case WM_CHOOSE_LOG_FILE:
        m_dlg.OnChooseLogFile();
        return TRUE;
    case WM_RUN_POSTED: {
        // The function is owned here, so it is freed whether it runs or is skipped because the
        // dialog has ended.
        const std::unique_ptr<std::function<void()>> pFn(
            reinterpret_cast<std::function<void()>*>(lParam));
        if (!m_bEnded) {
            (*pFn)();
        }
        return TRUE;
    }
    case WM_PAINT:
        // Only a minimized window draws its icon itself; FALSE lets the normal painting happen
        // otherwise.
        if (IsIconic(m_hWnd)) {
            OnPaintIconic();
            return TRUE;
        }
        return FALSE;
    case WM_QUERYDRAGICON:
        // The image shown while the minimized window is dragged.
        return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_HELP:
        return TRUE; // help requests show nothing
    case WM_CLOSE:
        EndDialog(IDCANCEL);
        return TRUE;
    case WM_ENDSESSION:
        // A FALSE wParam means the session goes on, so nothing happens. The window is destroyed,
        // and the dialog's OnDestroy runs, before m_fnSessionEnd, because the process may end soon
        // after this message returns.
        if (wParam != FALSE && !m_bEnded) {
            EndDialog(IDCANCEL);
            if (m_fnSessionEnd) {
                m_fnSessionEnd();
            }
        }
        return TRUE;
    case WM_DESTROY:
        OnDestroyWindow();
        return TRUE;
    default:
        return FALSE;
    }
}

// Returns whether the identifier is one of the dialog's. The other notifications of these controls
// are taken and ignored.
bool CWin32DialogView::OnCommand(WORD nId, WORD nCode) {
    switch (nId) {
    case IDC_START:
        if (nCode == BN_CLICKED) {
            m_dlg.OnStartStop();
        }
        return true;
    case IDC_ON_TOP:
        if (nCode == BN_CLICKED) {
            m_dlg.OnClickedOnTop();
        }
        return true;
    case IDC_SPEED:
        if (nCode == CBN_SELCHANGE) {
            m_dlg.OnSelChangeSpeed();
        }
        return true;
    case IDOK:
        // The behaviour's OnOK decides what happens; the view does not end the dialog here itself.
        m_dlg.OnOK();
        return true;
    case IDCANCEL:
        // Escape arrives here as IDCANCEL and ends the dialog just as the close box does.
        EndDialog(IDCANCEL);
        return true;
    default:
        return false;
    }
}

void CWin32DialogView::OnPaintIconic() {
    PAINTSTRUCT ps;
    HDC hDC = BeginPaint(m_hWnd, &ps);
    // The default handling fills the background before the icon is drawn over it.
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(hDC), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(m_hWnd, &rect);
    // Centred; the division truncates toward zero, as C++'s does.
    const int x = (rect.right - rect.left - cxIcon + 1) / 2;
    // For x, a client width of 160 and an icon of 32 give (160 - 32 + 1) / 2 = 64; y is worked out
    // the same way.
    const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    DrawIcon(hDC, x, y, m_hIcon);
    EndPaint(m_hWnd, &ps);
}

void CWin32DialogView::OnDestroyWindow() {
    // Set first, so that from here on the message loop stops, EndDialog does nothing and posted
    // functions are skipped.
    m_bEnded = true;
    m_dlg.OnDestroy(); // the dialog's own OnDestroy runs once, however the window goes
    // No more functions from other threads; those already posted are let go unrun.
    m_hPostTo.store(nullptr);
    MSG msg;
    // Each queued WM_RUN_POSTED message owns its function, so each is deleted without being run.
    while (PeekMessageW(&msg, m_hWnd, WM_RUN_POSTED, WM_RUN_POSTED, PM_REMOVE)) {
        delete reinterpret_cast<std::function<void()>*>(msg.lParam);
    }
}

// ---- CDialogView

void CWin32DialogView::SetItemText(int nId, const std::u16string& text) {
    // Left alone when it already shows the text, so that a refresh does not disturb a selection.
    if (GetItemText(nId) != text) {
        SetDlgItemTextW(m_hWnd, nId, W(text));
    }
}

// The buffer is one longer than the length, for the NUL. A missing control or a failure gives an
// empty text, since n is then 0 or less.
std::u16string CWin32DialogView::GetItemText(int nId) {
    const HWND hItem = GetDlgItem(m_hWnd, nId);
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hItem)) + 1, L'\0');
    const int n = GetWindowTextW(hItem, text.data(), static_cast<int>(text.size()));
    return U16(text.data(), static_cast<size_t>(n > 0 ? n : 0));
}

void CWin32DialogView::EnableItem(int nId, bool bEnable) {
    EnableWindow(GetDlgItem(m_hWnd, nId), bEnable ? TRUE : FALSE);
}

void CWin32DialogView::SetCheck(int nId, bool bChecked) {
    CheckDlgButton(m_hWnd, nId, bChecked ? BST_CHECKED : BST_UNCHECKED);
}

bool CWin32DialogView::GetCheck(int nId) {
    return IsDlgButtonChecked(m_hWnd, nId) == BST_CHECKED;
}

void CWin32DialogView::SetListItems(int nId, const std::vector<ListItem>& items) {
    // The items' details are Linux's by-id aliases; Windows has none to show.
    SendDlgItemMessageW(m_hWnd, nId, CB_RESETCONTENT, 0, 0);
    for (const ListItem& item : items) {
        SendDlgItemMessageW(m_hWnd, nId, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(W(item.text)));
    }
    // A refilled list has no selection; the behaviour picks one with SetCurSel.
    SendDlgItemMessageW(m_hWnd, nId, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

int CWin32DialogView::GetCurSel(int nId) {
    // CB_ERR (-1) when nothing is selected.
    return static_cast<int>(SendDlgItemMessageW(m_hWnd, nId, CB_GETCURSEL, 0, 0));
}

void CWin32DialogView::SetCurSel(int nId, int nIndex) {
    // An index of -1 clears the selection.
    SendDlgItemMessageW(m_hWnd, nId, CB_SETCURSEL, static_cast<WPARAM>(nIndex), 0);
}

void CWin32DialogView::SetCaption(const std::u16string& caption) {
    SetWindowTextW(m_hWnd, W(caption));
}

void CWin32DialogView::SetOnTop(bool bOnTop) {
    // Only the z-order changes; the position and size stay.
    SetWindowPos(m_hWnd, bOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE);
}

WindowPlacement CWin32DialogView::GetPlacement() {
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    // Each field is copied one to one, so SetPlacement takes the same values back.
    GetWindowPlacement(m_hWnd, &wp);
    WindowPlacement placement;
    placement.nFlags = static_cast<int32_t>(wp.flags);
    placement.nShowCmd = static_cast<int32_t>(wp.showCmd);
    placement.nMinX = wp.ptMinPosition.x;
    placement.nMinY = wp.ptMinPosition.y;
    placement.nMaxX = wp.ptMaxPosition.x;
    placement.nMaxY = wp.ptMaxPosition.y;
    placement.nLeft = wp.rcNormalPosition.left;
    placement.nTop = wp.rcNormalPosition.top;
    placement.nRight = wp.rcNormalPosition.right;
    placement.nBottom = wp.rcNormalPosition.bottom;
    return placement;
}

void CWin32DialogView::SetPlacement(const WindowPlacement& placement) {
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    wp.flags = static_cast<UINT>(placement.nFlags);
    wp.showCmd = static_cast<UINT>(placement.nShowCmd);
    wp.ptMinPosition = {placement.nMinX, placement.nMinY};
    wp.ptMaxPosition = {placement.nMaxX, placement.nMaxY};
    wp.rcNormalPosition = {placement.nLeft, placement.nTop, placement.nRight, placement.nBottom};
    SetWindowPlacement(m_hWnd, &wp);
}

namespace {

// Called once for each monitor. A monitor whose info fails is left out, and TRUE keeps the
// enumeration going. Each Screen gets the full area and the work area as left, top, width and
// height.
BOOL CALLBACK AddScreen(HMONITOR hMonitor, HDC /*hdc*/, LPRECT /*pRect*/, LPARAM lParam) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(hMonitor, &info)) {
        const RECT& g = info.rcMonitor;
        const RECT& a = info.rcWork;
        reinterpret_cast<std::vector<Screen>*>(lParam)->push_back(
            {{g.left, g.top, g.right - g.left, g.bottom - g.top},
             {a.left, a.top, a.right - a.left, a.bottom - a.top}});
    }
    return TRUE;
}

} // namespace

std::vector<Screen> CWin32DialogView::GetScreens() {
    std::vector<Screen> screens;
    // With no device and no clip rectangle, every monitor of the desktop is enumerated.
    EnumDisplayMonitors(nullptr, nullptr, &AddScreen, reinterpret_cast<LPARAM>(&screens));
    return screens;
}

int CWin32DialogView::SetTimer(int nIDEvent, int nMilliseconds) {
    // Returns 0 when the timer cannot be made.
    return static_cast<int>(::SetTimer(m_hWnd, static_cast<UINT_PTR>(nIDEvent),
                                       static_cast<UINT>(nMilliseconds), nullptr));
}

void CWin32DialogView::KillTimer(int nTimer) {
    ::KillTimer(m_hWnd, static_cast<UINT_PTR>(nTimer));
}

void CWin32DialogView::BeginWaitCursor() {
    // The cursor from before the wait is kept so that EndWaitCursor can restore it.
    m_hPrevCursor = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
}

void CWin32DialogView::EndWaitCursor() {
    SetCursor(m_hPrevCursor);
}

void CWin32DialogView::ShowBox(const std::u16string& text, BoxKind kind) {
    // Any other kind shows no icon.
    const UINT icon = kind == BoxKind::Error     ? MB_ICONERROR
                      : kind == BoxKind::Warning ? MB_ICONWARNING
                                                 : 0;
    // The caption is the program's base name, and the box has only an OK button.
    m_prompts.ShowMessageBox(m_hWnd, text, GetProgramBaseName(), MB_OK | icon);
}

std::optional<std::u16string> CWin32DialogView::AskSaveFile(const FileChoice& choice) {
    // "Text files (*.txt)\0*.txt\0\0"
    std::u16string filter = choice.filterName;
    // Each part ends with a NUL, and c_str adds the last NUL, which closes the list.
    filter += u'\0';
    filter += choice.filterPattern;
    filter += u'\0';
    // The buffer holds 32768 characters, and the initial name is cut to at most 32767 so that a
    // NUL always follows it.
    std::wstring file(32768, L'\0');
    choice.initialName.copy(reinterpret_cast<char16_t*>(file.data()), file.size() - 1);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = W(filter);
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = W(choice.title);
    ofn.lpstrDefExt = W(choice.defaultExtension);
    // The user is asked before an existing file is overwritten.
    ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
    if (!m_prompts.AskSaveFileName(ofn)) {
        return std::nullopt;
    }
    // The chosen path, up to its first NUL.
    return U16(file.c_str());
}

void CWin32DialogView::EndDialog(int nResult) {
    // A second call, or a call before any window exists, changes nothing, so the first result
    // stays.
    if (m_bEnded || m_hWnd == nullptr) {
        return;
    }
    m_nResult = nResult;
    DestroyWindow(m_hWnd); // WM_DESTROY: the dialog's OnDestroy
}

void CWin32DialogView::Post(std::function<void()> fn) {
    // The function lives on the heap until WM_RUN_POSTED or OnDestroyWindow frees it. When it
    // cannot be posted, it is freed here.
    auto* pFn = new std::function<void()>(std::move(fn));
    const HWND hWnd = m_hPostTo.load();
    if (hWnd == nullptr || !PostMessageW(hWnd, WM_RUN_POSTED, 0, reinterpret_cast<LPARAM>(pFn))) {
        delete pFn; // the window is gone
    }
}
