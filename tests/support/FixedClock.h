// While a FixedClock lives, the local time of every log text is the one it was given.
#pragma once

#include "line/SystemTime.h"

class FixedClock {
public:
    // 12:34:56.789 on Wednesday 5 March 2025.
    static constexpr SYSTEMTIME kNoon{2025, 3, 3, 5, 12, 34, 56, 789};
    // 07:08:09.010 on the same day: every field needs its leading zeros.
    static constexpr SYSTEMTIME kMorning{2025, 3, 3, 5, 7, 8, 9, 10};

    explicit FixedClock(const SYSTEMTIME& time = kNoon) {
        s_time = time;
        SetLocalTimeSource(&FixedClock::Now);
    }
    ~FixedClock() { SetLocalTimeSource(nullptr); }
    // Moves the clock; only while no other thread reads it.
    void Set(const SYSTEMTIME& time) { s_time = time; }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

private:
    static void Now(SYSTEMTIME* pTime) { *pTime = s_time; }
    static inline SYSTEMTIME s_time{};
};
