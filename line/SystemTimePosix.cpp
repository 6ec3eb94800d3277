/*
 * Reads the system clock and turns an instant into local calendar time by the C library's time
 * zone rules.
 */
#include "line/SystemTime.h"

#include <ctime>

timespec GetRealTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

void systime::ReadLocalClock(SYSTEMTIME* pTime) {
    LocalTimeOf(GetRealTime(), pTime);
}

void systime::LocalTimeOf(const timespec& instant, SYSTEMTIME* pTime) {
    tm local{};
    // localtime_r fills the caller's own tm, so threads never share a result.
    localtime_r(&instant.tv_sec, &local);
    pTime->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    pTime->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    pTime->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    pTime->wDay = static_cast<uint16_t>(local.tm_mday);
    pTime->wHour = static_cast<uint16_t>(local.tm_hour);
    pTime->wMinute = static_cast<uint16_t>(local.tm_min);
    pTime->wSecond = static_cast<uint16_t>(local.tm_sec);
    // Milliseconds come from the nanoseconds alone: 123456789 ns gives 123.
    pTime->wMilliseconds = static_cast<uint16_t>(instant.tv_nsec / 1000000);
}
