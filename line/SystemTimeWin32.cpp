/*
 * Converts between the system's FILETIME ticks and the Unix-epoch timespec, and reads local time
 * through the system's own calls.
 */
#include "line/SystemTime.h"

#include <cstdint>

timespec GetRealTime() {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    // 100 ns steps since 1601; the Unix epoch is 11644473600 s later.
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // Example: ticks 116444736012345678 give sinceEpoch 12345678, so tv_sec 1 and tv_nsec
    // 234567800.
    const uint64_t sinceEpoch = ticks - 116444736000000000ULL;
    timespec now{};
    now.tv_sec = static_cast<time_t>(sinceEpoch / 10000000ULL);
    now.tv_nsec = static_cast<long>((sinceEpoch % 10000000ULL) * 100);
    return now;
}

void systime::ReadLocalClock(SYSTEMTIME* pTime) {
    ::GetLocalTime(pTime);
}

void systime::LocalTimeOf(const timespec& instant, SYSTEMTIME* pTime) {
    // The reverse of GetRealTime; digits of tv_nsec finer than 100 ns are dropped.
    const uint64_t ticks = static_cast<uint64_t>(instant.tv_sec) * 10000000ULL +
                           static_cast<uint64_t>(instant.tv_nsec) / 100 + 116444736000000000ULL;
    FILETIME ft{};
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFULL);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    SYSTEMTIME utc{};
    // If either conversion fails, the current local time is given instead of the instant's.
    if (!FileTimeToSystemTime(&ft, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, pTime)) {
        ::GetLocalTime(pTime);
    }
}
