/*
 * Routes both local-time queries through an optional fixed clock that tests install; with none
 * set, each falls to the platform's own reader.
 */
#include "line/SystemTime.h"

#include <atomic>

namespace {
std::atomic<LocalTimeSource> g_source{nullptr};
}

void SetLocalTimeSource(LocalTimeSource source) {
    g_source.store(source);
}

void systime::GetLocalTime(SYSTEMTIME* pTime) {
    if (LocalTimeSource source = g_source.load(std::memory_order_relaxed)) {
        source(pTime);
        return;
    }
    ReadLocalClock(pTime);
}

void GetLocalTimeAt(const timespec& instant, SYSTEMTIME* pTime) {
    // A fixed clock ignores instant, so text and record still show the same pinned time.
    if (LocalTimeSource source = g_source.load(std::memory_order_relaxed)) {
        source(pTime);
        return;
    }
    systime::LocalTimeOf(instant, pTime);
}
