#include "app/SpeedReport.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

} // namespace

std::string FormatSpeedTable(const SpeedDetection& detection) {
    std::string out = "   speed     bytes   packets    errors   score\n";
    for (const SpeedScore& s : detection.ranked) {
        if (s.nError != 0) {
            char reason[128];
            out += Format("%8d         -         -         -       -   %s\n", s.nSpeed,
                          strerror_r(s.nError, reason, sizeof reason));
            continue;
        }
        out += Format("%8d %9lld %9lld %9lld %7.1f\n", s.nSpeed, static_cast<long long>(s.nBytes),
                      static_cast<long long>(s.nPackets), static_cast<long long>(s.nErrors),
                      100.0 * s.dScore);
    }
    return out;
}

std::string FormatSpeedVerdict(const SpeedDetection& d) {
    const int percent = static_cast<int>(std::floor(100.0 * d.dConfidence));
    switch (d.verdict) {
    case SpeedVerdict::Clear: {
        std::string text =
            Format("The line's speed is %d bit/s (confidence %d %%).", d.nBestSpeed, percent);
        if (d.nTwinSpeed != 0) {
            text += Format(" %d bit/s reads it as well: a UART takes speeds this close for each "
                           "other.",
                           d.nTwinSpeed);
        }
        return text + "\n";
    }
    case SpeedVerdict::TooClose:
        return Format("Best guess %d bit/s, but %d bit/s scores close to it (confidence %d %%): "
                      "not conclusive.\n",
                      d.nBestSpeed, d.nRivalSpeed, percent);
    case SpeedVerdict::NoEvidence:
        return "Bytes arrived, but no speed shows well-formed packets: no evidence of the line's "
               "speed.\n";
    case SpeedVerdict::Silent:
        return "No byte arrived at any speed: the line was silent.\n";
    case SpeedVerdict::Interrupted:
        return "The detection was interrupted.\n";
    }
    return {};
}
