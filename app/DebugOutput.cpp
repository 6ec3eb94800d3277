/*
 * Sends each debug text to the sink set by SetDebugSink if there is one, and otherwise to the
 * platform debugger only when DebuggerListens reports a listener.
 */
#include "app/DebugOutput.h"

#include <atomic>

namespace {

std::atomic<DebugSink> g_sink{nullptr};
std::atomic<void*> g_context{nullptr};

} // namespace

bool DebugOutputHasListener() {
    return g_sink.load(std::memory_order_acquire) != nullptr || DebuggerListens();
}

void SetDebugSink(DebugSink sink, void* pContext) {
    // The context is stored before the sink, so a reader that acquires the sink sees its context.
    g_context.store(pContext);
    g_sink.store(sink);
}

void OutputDebugText(std::u16string_view text) {
    if (DebugSink sink = g_sink.load(std::memory_order_acquire)) {
        sink(text, g_context.load(std::memory_order_relaxed));
        return;
    }
    if (DebuggerListens()) {
        WriteToDebugger(text);
    }
}
