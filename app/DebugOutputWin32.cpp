// The debugger output on Windows: OutputDebugStringW while a debugger is attached.
#include "app/DebugOutput.h"

#include <string>
#include <windows.h>

bool IsDebuggerAttached() {
    return IsDebuggerPresent() != FALSE;
}

void WriteToDebugger(std::u16string_view text) {
    const std::wstring wide(text.begin(), text.end());
    OutputDebugStringW(wide.c_str());
}
