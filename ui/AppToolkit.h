// What a window toolkit does for the application (CVarum2TestApp): where the settings live, the
// requests from outside (to end, to open the log anew), and the dialog's modal run in the
// toolkit's view. Qt's is ui/qt/QtToolkit. Everything runs on the user-interface thread.
#pragma once

#include "ui/SettingsStore.h"

#include <functional>
#include <string>

class CVarum2TestDlg;

class CAppToolkit {
public:
    virtual ~CAppToolkit() = default;

    // The settings of the maker "Orvanta" and this application name, from now on; they live as
    // long as the toolkit.
    virtual CSettingsStore& OpenSettings(const std::u16string& strAppName) = 0;
    // From now on until StopRequests: a request to end (a signal, the session's end) closes the
    // dialog as its close box does, and a request to open the log anew (SIGUSR1) calls fnReopen.
    virtual void WatchRequests(std::function<void()> fnReopen) = 0;
    virtual void StopRequests() = 0;
    // Shows dlg in the toolkit's view and runs it until it has closed; IDOK or IDCANCEL.
    virtual int DoModal(CVarum2TestDlg& dlg) = 0;

protected:
    CAppToolkit() = default;
    CAppToolkit(const CAppToolkit&) = default;
    CAppToolkit& operator=(const CAppToolkit&) = default;
};
