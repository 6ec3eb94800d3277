// The application's toolkit on Win32: the settings in the registry, the ending requests of the
// console and of the session, and the dialog run in CWin32DialogView with the system's prompts.
#pragma once

#include "ui/AppToolkit.h"
#include "ui/win32/EndingRequests.h"
#include "ui/win32/Prompts.h"
#include "ui/win32/RegistryStore.h"

#include <memory>

class CWin32DialogView;

class CWin32Toolkit final : public CAppToolkit {
public:
    CWin32Toolkit();
    ~CWin32Toolkit() override;
    CWin32Toolkit(const CWin32Toolkit&) = delete;
    CWin32Toolkit& operator=(const CWin32Toolkit&) = delete;

    // What runs when the session ends while the dialog shows, after it has closed: the rest of
    // the program's ending, since the system may end the process once the message is handled.
    void SetSessionEndHandler(std::function<void()> fn) { m_fnSessionEnd = std::move(fn); }

    CSettingsStore& OpenSettings(const std::u16string& strAppName) override;
    // Windows has no request to open the log anew; fnReopen is never called.
    void WatchRequests(std::function<void()> fnReopen) override;
    void StopRequests() override;
    int DoModal(CVarum2TestDlg& dlg) override;

private:
    CRegistryStore m_store;
    CSystemPrompts m_prompts;
    std::unique_ptr<CEndingRequests> m_pRequests;
    std::function<void()> m_fnSessionEnd;
};
