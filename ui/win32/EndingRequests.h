// The requests to end that reach a Windows desktop program from outside its window: the
// console's control events (Ctrl+C, Ctrl+Break, the console closed, log-off, shut-down) for a
// program started from a console. Each closes the dialog as its close box does, through a
// WM_CLOSE posted to it from the system's handler thread, which never touches the dialog itself.
// For the last three the system ends the process as soon as the handler returns, so the handler
// waits (at most 4.5 s of the 5 s the system allows) until Stop says the log is written. The end
// of the session (WM_ENDSESSION) comes to the window itself (CWin32DialogView).
#pragma once

#include <windows.h>

class CEndingRequests {
public:
    // From now on until Stop (or the destructor), at most one watcher at a time.
    CEndingRequests();
    ~CEndingRequests();
    CEndingRequests(const CEndingRequests&) = delete;
    CEndingRequests& operator=(const CEndingRequests&) = delete;

    // The window that a request closes; nullptr for none (the request is then let through).
    void SetWindow(HWND hWnd);
    // The program has done its closing work: a waiting handler may let the process end.
    void Stop();
};
