#include "line/SystemTime.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<LocalTimeSource> g_source{nullptr};
}

void SetLocalTimeSource(LocalTimeSource source) {
    g_source.store(source);
}

void GetLocalTime(SYSTEMTIME* pTime) {
    if (LocalTimeSource source = g_source.load(std::memory_order_relaxed)) {
        source(pTime);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    pTime->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    pTime->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    pTime->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    pTime->wDay = static_cast<uint16_t>(local.tm_mday);
    pTime->wHour = static_cast<uint16_t>(local.tm_hour);
    pTime->wMinute = static_cast<uint16_t>(local.tm_min);
    pTime->wSecond = static_cast<uint16_t>(local.tm_sec);
    pTime->wMilliseconds = static_cast<uint16_t>(now.tv_nsec / 1000000);
}
