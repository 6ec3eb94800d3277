// The request to end on Windows: the console's control events and the end of the session, as one
// Qt signal on the user-interface thread. (Not built here: Debian has no Qt for mingw.)
#include "ui/qt/EndingSignals.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QMetaObject>
#include <atomic>
#include <windows.h>

namespace {

// The watcher that the control handler tells, and the event that says the request has been
// handled (never closed: a control handler may still wait on it).
std::atomic<CEndingSignals*> g_pWatcher{nullptr};
HANDLE g_handled = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
    CEndingSignals* pWatcher = g_pWatcher.load();
    if (pWatcher == nullptr) {
        return FALSE;
    }
    // On a thread of the system's: the signal goes to the user-interface thread.
    QMetaObject::invokeMethod(
        pWatcher, [pWatcher, type] { emit pWatcher->Arrived(static_cast<int>(type)); },
        Qt::QueuedConnection);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        // The process ends when this returns: give the dialog the time to stop monitoring and
        // write the log (the system allows some 5 seconds).
        WaitForSingleObject(g_handled, 4500);
    }
    return TRUE;
}

} // namespace

// WM_ENDSESSION: the session ends, and the process with it once the message is handled.
class CEndingSignals::CSessionFilter final : public QAbstractNativeEventFilter {
public:
    explicit CSessionFilter(CEndingSignals* pOwner) : m_pOwner(pOwner) {}
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override {
        (void)result;
        const auto* msg = static_cast<const MSG*>(message);
        if (type == "windows_generic_MSG" && msg->message == WM_ENDSESSION && msg->wParam) {
            emit m_pOwner->Arrived(static_cast<int>(WM_ENDSESSION)); // handled before returning
        }
        return false;
    }

private:
    CEndingSignals* m_pOwner;
};

CEndingSignals::CEndingSignals() {
    CEndingSignals* none = nullptr;
    if (!g_pWatcher.compare_exchange_strong(none, this)) {
        return; // one watcher at a time
    }
    // Set when this watcher goes, once the dialog has closed and the log is written.
    g_handled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    m_pFilter = new CSessionFilter(this);
    QCoreApplication::instance()->installNativeEventFilter(m_pFilter);
}

CEndingSignals::~CEndingSignals() {
    if (m_pFilter == nullptr) {
        return;
    }
    QCoreApplication::instance()->removeNativeEventFilter(m_pFilter);
    delete m_pFilter;
    g_pWatcher.store(nullptr);
    SetEvent(g_handled); // a waiting control handler may now let the process end
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
}

void CEndingSignals::OnReadable() {}
