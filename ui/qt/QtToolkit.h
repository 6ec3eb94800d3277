// The application's toolkit on Qt: the settings in QSettings's file, the ending signals
// (CEndingSignals) and the dialog run in CQtDialogView. Needs a QApplication.
#pragma once

#include "ui/AppToolkit.h"
#include "ui/qt/QSettingsStore.h"

#include <memory>

class CEndingSignals;
class CQtDialogView;

class CQtToolkit final : public CAppToolkit {
public:
    CQtToolkit();
    ~CQtToolkit() override;
    CQtToolkit(const CQtToolkit&) = delete;
    CQtToolkit& operator=(const CQtToolkit&) = delete;

    CSettingsStore& OpenSettings(const std::u16string& strAppName) override;
    void WatchRequests(std::function<void()> fnReopen) override;
    void StopRequests() override;
    int DoModal(CVarum2TestDlg& dlg) override;

    // The view while the dialog runs.
    CQtDialogView* View() const { return m_pView; }

private:
    CQSettingsStore m_store;
    std::unique_ptr<CEndingSignals> m_pSignals;
    CQtDialogView* m_pView = nullptr;
};
