#include "ui/qt/QtToolkit.h"

#include "ui/qt/EndingSignals.h"
#include "ui/qt/QtDialogView.h"

#include <QApplication>

CQtToolkit::CQtToolkit() = default;

CQtToolkit::~CQtToolkit() = default;

CSettingsStore& CQtToolkit::OpenSettings(const std::u16string& strAppName) {
    // ~/.config/Orvanta/<application name>.conf, the values at the top level.
    QCoreApplication::setOrganizationName(QStringLiteral("Orvanta"));
    QCoreApplication::setApplicationName(QString::fromStdU16String(strAppName));
    // The dialog is the program's only window; hiding it for a moment (the always-on-top switch)
    // must not end anything.
    QApplication::setQuitOnLastWindowClosed(false);
    return m_store;
}

void CQtToolkit::WatchRequests(std::function<void()> fnReopen) {
    m_pSignals = std::make_unique<CEndingSignals>();
    QObject::connect(m_pSignals.get(), &CEndingSignals::ReopenAsked, std::move(fnReopen));
    QObject::connect(m_pSignals.get(), &CEndingSignals::Arrived, [this] {
        if (m_pView != nullptr) {
            m_pView->CloseAsCloseBox();
        }
    });
}

void CQtToolkit::StopRequests() {
    m_pSignals.reset();
}

int CQtToolkit::DoModal(CVarum2TestDlg& dlg) {
    CQtDialogView view(dlg);
    m_pView = &view;
    const int nResult = view.DoModal();
    m_pView = nullptr;
    return nResult;
}
