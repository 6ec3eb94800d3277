// The debugger output: every log text, whole and unconverted, one call per text. Without a
// listener (on Linux a debugger, TracerPid in /proc/self/status, read once; on Windows a
// debugger, IsDebuggerPresent, or a collector of debug output that does not attach, a DBWIN
// listener, looked for at most once a second) the text is discarded, as nobody takes it; with
// one it goes to standard error in one write (to OutputDebugStringW on Windows). Tests capture
// it.
#pragma once

#include <string_view>

using DebugSink = void (*)(std::u16string_view text, void* pContext);

void OutputDebugText(std::u16string_view text);

// Replaces the destination; nullptr restores the default. Set it before other threads write.
void SetDebugSink(DebugSink sink, void* pContext);

// Whether a debugger, or on Windows a collector of debug output, takes the text; cheap enough to
// ask for every text.
bool DebuggerListens();
// Hands text to the debugger (on Windows OutputDebugStringW, elsewhere standard error).
void WriteToDebugger(std::u16string_view text);

// Whether anybody takes the debugger output: a debugger, or a sink set by SetDebugSink.
bool DebugOutputHasListener();
