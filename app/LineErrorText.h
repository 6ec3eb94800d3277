// The texts of the line errors: the log line of a run's error counts and the status line's part.
#pragma once

#include "line/LineErrors.h"
#include "line/SystemTime.h"

#include <string>
#include <string_view>

// "\n***** hh:mm:ss.mmm PORT line errors: framing N, parity N, overrun N, buffer overrun N,
// breaks N *****\n" with the tally's counts; empty where the driver does not count or every count
// is 0.
std::u16string FormatLineErrorsLine(const SYSTEMTIME& t, std::u16string_view port,
                                    const CLineErrorTally& tally);

// The status line's part: "errors: framing N, parity N, overrun N", the overruns of the UART and
// of the driver's buffer together, or "errors: n/a" where the driver does not count.
std::string FormatLineErrorStatus(bool bCounted, const LineErrorCounts& counts);
