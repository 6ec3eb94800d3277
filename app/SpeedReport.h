// The report of a speed detection, as varum2mon prints it: the ranked table and the verdict.
#pragma once

#include "line/SpeedDetector.h"

#include <string>

// One line per speed, best first: speed, bytes, packets, errors, score (0 to 100); a speed that
// could not be listened to shows the system's reason instead.
std::string FormatSpeedTable(const SpeedDetection& detection);

// The closing line: the best speed with its confidence, or why there is none.
std::string FormatSpeedVerdict(const SpeedDetection& detection);
