#include "ui/win32/EndingRequests.h"

#include <atomic>

namespace {

// The window that a request closes, and the event that says the closing work is done (never
// closed: a handler on the system's thread may still wait on it).
std::atomic<HWND> g_hWindow{nullptr};
std::atomic<bool> g_bWatching{false};
HANDLE g_hDone = nullptr;

BOOL WINAPI OnConsoleControl(DWORD nType) {
    const HWND hWnd = g_hWindow.load();
    if (hWnd == nullptr || !PostMessageW(hWnd, WM_CLOSE, 0, 0)) {
        return FALSE; // the system's default: the process ends
    }
    if (nType == CTRL_CLOSE_EVENT || nType == CTRL_LOGOFF_EVENT || nType == CTRL_SHUTDOWN_EVENT) {
        WaitForSingleObject(g_hDone, 4500);
    }
    return TRUE;
}

} // namespace

CEndingRequests::CEndingRequests() {
    bool bNone = false;
    if (!g_bWatching.compare_exchange_strong(bNone, true)) {
        return;
    }
    if (g_hDone == nullptr) {
        g_hDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ResetEvent(g_hDone);
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

CEndingRequests::~CEndingRequests() {
    Stop();
}

void CEndingRequests::SetWindow(HWND hWnd) {
    g_hWindow.store(hWnd);
}

void CEndingRequests::Stop() {
    if (!g_bWatching.exchange(false)) {
        return;
    }
    g_hWindow.store(nullptr);
    SetEvent(g_hDone);
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
}
