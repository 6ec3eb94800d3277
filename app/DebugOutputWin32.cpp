// The debugger output on Windows: OutputDebugStringW while a debugger is attached, or while a
// collector of debug output listens without attaching (a DBWIN listener: it has made the
// DBWIN_BUFFER_READY event, which OutputDebugStringW waits for). Without either the text is not
// handed over: OutputDebugStringW would raise an exception for each one to find nobody.
#include "app/DebugOutput.h"

#include <atomic>
#include <string>
#include <windows.h>

namespace {

// How long a finding about the listener holds: a run at line rate without one costs a clock
// reading per text, and a listener that starts is served within this time.
constexpr ULONGLONG kListenerCheckMs = 1000;

std::atomic<ULONGLONG> g_nextCheck{0};
std::atomic<bool> g_bListener{false};

bool DbwinListenerExists() {
    // Called from both threads; two that look at the same moment both open the event, which is
    // harmless.
    const ULONGLONG now = GetTickCount64();
    if (now < g_nextCheck.load(std::memory_order_relaxed)) {
        return g_bListener.load(std::memory_order_relaxed);
    }
    const HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, L"DBWIN_BUFFER_READY");
    const bool bListener = ready != nullptr;
    if (bListener) {
        CloseHandle(ready);
    }
    g_bListener.store(bListener, std::memory_order_relaxed);
    g_nextCheck.store(now + kListenerCheckMs, std::memory_order_relaxed);
    return bListener;
}

} // namespace

bool DebuggerListens() {
    return IsDebuggerPresent() != FALSE || DbwinListenerExists();
}

void WriteToDebugger(std::u16string_view text) {
    const std::wstring wide(text.begin(), text.end());
    OutputDebugStringW(wide.c_str());
}
