#include "app/DebugOutput.h"

#include "line/WideText.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

std::atomic<DebugSink> g_sink{nullptr};
std::atomic<void*> g_context{nullptr};

bool ReadTracerPid() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) {
        return false;
    }
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            traced = std::atoi(line + 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return traced;
}

} // namespace

bool IsDebuggerAttached() {
    static const bool attached = ReadTracerPid();
    return attached;
}

bool DebugOutputHasListener() {
    return g_sink.load(std::memory_order_acquire) != nullptr || IsDebuggerAttached();
}

void SetDebugSink(DebugSink sink, void* pContext) {
    g_context.store(pContext);
    g_sink.store(sink);
}

void OutputDebugText(std::u16string_view text) {
    if (DebugSink sink = g_sink.load(std::memory_order_acquire)) {
        sink(text, g_context.load(std::memory_order_relaxed));
        return;
    }
    if (IsDebuggerAttached()) {
        const std::string utf8 = Utf16ToUtf8(text);
        (void)!write(STDERR_FILENO, utf8.data(), utf8.size());
    }
}
