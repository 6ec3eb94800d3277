// Local calendar time with milliseconds, as every time stamp of the log uses it.
#pragma once

#include <cstdint>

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

// Tests put a fixed clock here; nullptr restores the real one.
using LocalTimeSource = void (*)(SYSTEMTIME* pTime);
void SetLocalTimeSource(LocalTimeSource source);
