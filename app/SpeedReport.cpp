/*
 * Turns a speed detection into text: a table with one row per entry of the ranked list, in list
 * order, and a one-line verdict chosen by its kind. Both are built with snprintf into fixed
 * 256-byte buffers.
 */
#include "app/SpeedReport.h"

#include "app/MonitorText.h"
#include "line/WideText.h"

#include <cmath>
#include <cstdio>
#include <cstring>

// The texts are built with snprintf into a buffer that each fits.

std::string FormatSpeedTable(const SpeedDetection& detection) {
    // The header's column widths match the row formats below: 8 for speed, 9 each for the counts,
    // 7 for the score.
    std::string out = "   speed     bytes   packets    errors   score\n";
    for (const SpeedScore& s : detection.ranked) {
        char line[256];
        if (s.nError != 0) {
            std::snprintf(line, sizeof line, "%8d         -         -         -       -   %s\n",
                          s.nSpeed, Utf16ToUtf8(GetErrnoText(s.nError)).c_str());
        } else {
            // dScore is scaled by 100 and shown with one decimal, so 0.873 prints as 87.3.
            std::snprintf(line, sizeof line, "%8d %9lld %9lld %9lld %7.1f\n", s.nSpeed,
                          static_cast<long long>(s.nBytes), static_cast<long long>(s.nPackets),
                          static_cast<long long>(s.nErrors), 100.0 * s.dScore);
        }
        out += line;
    }
    return out;
}

std::string FormatSpeedVerdict(const SpeedDetection& d) {
    // Flooring keeps a confidence of 0.999 at 99 %, so 100 % appears only when the confidence is
    // at least 1.0.
    const int percent = static_cast<int>(std::floor(100.0 * d.dConfidence));
    char text[256];
    switch (d.verdict) {
    case SpeedVerdict::Clear: {
        const int n =
            std::snprintf(text, sizeof text, "The line's speed is %d bit/s (confidence %d %%).",
                          d.nBestSpeed, percent);
        // The twin sentence is added only if the first one fit: n is then its length, and text + n
        // is where its terminating zero sits.
        if (d.nTwinSpeed != 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
            std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                          " %d bit/s reads it as well: a UART takes speeds this close for each "
                          "other.",
                          d.nTwinSpeed);
        }
        // The newline is added here rather than in either format, so it comes after the twin
        // sentence when there is one.
        return std::string(text) + "\n";
    }
    case SpeedVerdict::TooClose:
        std::snprintf(text, sizeof text,
                      "Best guess %d bit/s, but %d bit/s scores close to it (confidence %d %%): "
                      "not conclusive.\n",
                      d.nBestSpeed, d.nRivalSpeed, percent);
        return text;
    case SpeedVerdict::NoEvidence:
        return "Bytes arrived, but no speed shows well-formed packets: no evidence of the line's "
               "speed.\n";
    case SpeedVerdict::Silent:
        return "No byte arrived at any speed: the line was silent.\n";
    case SpeedVerdict::Interrupted:
        return "The detection was interrupted.\n";
    case SpeedVerdict::PortLost:
        std::snprintf(text, sizeof text,
                      "The port was lost while listening at %d bit/s (%s): no verdict.\n",
                      d.nLostSpeed, Utf16ToUtf8(GetErrnoText(d.nLostError)).c_str());
        return text;
    }
    return {};
}
