#include "line/SystemTime.h"

#include <atomic>

#undef GetLocalTime // the system's function, below

namespace {
std::atomic<LocalTimeSource> g_source{nullptr};
}

void SetLocalTimeSource(LocalTimeSource source) {
    g_source.store(source);
}

void Varum2GetLocalTime(SYSTEMTIME* pTime) {
    if (LocalTimeSource source = g_source.load(std::memory_order_relaxed)) {
        source(pTime);
        return;
    }
    ::GetLocalTime(pTime);
}
