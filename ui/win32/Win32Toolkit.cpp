/*
 * Backs the application toolkit with the registry store, an optional ending-request watcher and a
 * modal run. The run makes the view, hands its window to the watcher for the loop's length, then
 * clears it.
 */
#include "ui/win32/Win32Toolkit.h"

#include "ui/win32/Win32DialogView.h"

CWin32Toolkit::CWin32Toolkit() = default;

CWin32Toolkit::~CWin32Toolkit() = default;

CSettingsStore& CWin32Toolkit::OpenSettings(const std::u16string& strAppName) {
    m_store.SetKey(u"Software\\Orvanta\\" + strAppName);
    return m_store;
}

void CWin32Toolkit::WatchRequests(std::function<void()> /*fnReopen*/) {
    m_pRequests = std::make_unique<CEndingRequests>();
}

void CWin32Toolkit::StopRequests() {
    m_pRequests.reset();
}

int CWin32Toolkit::DoModal(CVarum2TestDlg& dlg) {
    CWin32DialogView view(dlg, m_prompts);
    view.SetSessionEndHandler(m_fnSessionEnd);
    // A window that cannot be made counts as a cancel.
    if (!view.Create()) {
        return IDCANCEL;
    }
    if (m_pRequests) {
        m_pRequests->SetWindow(view.Window());
    }
    const int nResult = view.DoModal();
    // Cleared before the view is destroyed on return, so the watcher never keeps a window that has
    // gone.
    if (m_pRequests) {
        m_pRequests->SetWindow(nullptr);
    }
    return nResult;
}
