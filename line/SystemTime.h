// Local calendar time with milliseconds, as every time stamp of the log uses it, and the system
// clock's instant it comes from.
#pragma once

#include <cstdint>
#include <ctime>

#ifdef _WIN32
// The system's own record. Every caller goes through the seam below rather than the system's
// function of the same name, so that tests can pin the clock on this platform too.
#include <windows.h>
void Varum2GetLocalTime(SYSTEMTIME* pTime);
#define GetLocalTime Varum2GetLocalTime
#else
struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

void GetLocalTime(SYSTEMTIME* pTime);
#endif

// The system clock now: UTC, seconds and nanoseconds since 1970.
timespec GetRealTime();
// The local time of an instant of the system clock, as GetLocalTime gives it for now. A text and
// a record that must show the same instant take it once and convert it here.
void GetLocalTimeAt(const timespec& instant, SYSTEMTIME* pTime);

// Tests put a fixed clock here (GetLocalTimeAt then gives its time too); nullptr restores the
// real one.
using LocalTimeSource = void (*)(SYSTEMTIME* pTime);
void SetLocalTimeSource(LocalTimeSource source);
