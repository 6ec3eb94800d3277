// Local calendar time with milliseconds, as every time stamp of the log uses it, and the system
// clock's instant it comes from.
#pragma once

#include <cstdint>
#include <ctime>

#ifdef _WIN32
#include <windows.h> // the system's own SYSTEMTIME record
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
#endif

// Every caller takes the time through this namespace rather than the Windows function of the same
// name, so that tests can pin the clock on every platform.
namespace systime {

// The local time now.
void GetLocalTime(SYSTEMTIME* pTime);

} // namespace systime

// The system clock now: UTC, seconds and nanoseconds since 1970.
timespec GetRealTime();
// The local time of an instant of the system clock, as systime::GetLocalTime gives it for now. A
// text and a record that must show the same instant take it once and convert it here.
void GetLocalTimeAt(const timespec& instant, SYSTEMTIME* pTime);

// Tests put a fixed clock here (GetLocalTimeAt then gives its time too); nullptr restores the
// real one.
using LocalTimeSource = void (*)(SYSTEMTIME* pTime);
void SetLocalTimeSource(LocalTimeSource source);

// The platform's halves (SystemTimePosix.cpp, SystemTimeWin32.cpp), which the functions above
// call when no fixed clock is set.
namespace systime {
void ReadLocalClock(SYSTEMTIME* pTime);
void LocalTimeOf(const timespec& instant, SYSTEMTIME* pTime);
} // namespace systime
