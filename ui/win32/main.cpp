// Varum2Test.exe: the desktop monitor of a Varum scoreboard's RS485 line, on Win32.
#include "ui/Varum2TestApp.h"
#include "ui/win32/Win32Toolkit.h"

#include <windows.h>

#include <commctrl.h>

namespace {
// The one application object.
CVarum2TestApp theApp;
} // namespace

int WINAPI wWinMain(HINSTANCE /*hInstance*/, HINSTANCE /*hPrev*/, PWSTR /*pCmdLine*/,
                    int /*nShowCmd*/) {
    INITCOMMONCONTROLSEX icc{sizeof icc, 0xFF};
    InitCommonControlsEx(&icc);
    CWin32Toolkit toolkit;
    // The session's end: the dialog has closed; write the exit banner and close the log now.
    toolkit.SetSessionEndHandler([] {
        theApp.EndRun();
        ExitProcess(static_cast<UINT>(theApp.ExitInstance()));
    });
    theApp.InitInstance(toolkit);
    return theApp.ExitInstance();
}
