// The debugger output: every log text, whole and unconverted, one call per text. Without a
// debugger attached (TracerPid in /proc/self/status, read once; IsDebuggerPresent on Windows) the
// text is discarded, as nobody listens; under a debugger it goes to standard error in one write
// (to OutputDebugStringW on Windows). Tests capture it.
#pragma once

#include <string_view>

using DebugSink = void (*)(std::u16string_view text, void* pContext);

void OutputDebugText(std::u16string_view text);

// Replaces the destination; nullptr restores the default. Set it before other threads write.
void SetDebugSink(DebugSink sink, void* pContext);

bool IsDebuggerAttached();
// Hands text to the attached debugger (on Windows OutputDebugStringW, elsewhere standard error).
void WriteToDebugger(std::u16string_view text);

// Whether anybody takes the debugger output: a debugger, or a sink set by SetDebugSink.
bool DebugOutputHasListener();
