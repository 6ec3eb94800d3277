/*
 * Turns line-error counts into text two ways: a log line built from a tally's counts since its
 * last reset, and the status line's part built from counts given directly.
 */
#include "app/LineErrorText.h"

#include "line/WideText.h"

#include <cstdio>

std::u16string FormatLineErrorsLine(const SYSTEMTIME& t, std::u16string_view port,
                                    const CLineErrorTally& tally) {
    const LineErrorCounts c = tally.Since();
    // Gives "" when the driver does not count or all five counts are 0, so callers write nothing.
    if (!tally.Counted() || !c.Any()) {
        return {};
    }
    return FormatText("\n***** %02d:%02d:%02d.%03d %s line errors: framing %lld, parity %lld, "
                      "overrun %lld, buffer overrun %lld, breaks %lld *****\n",
                      t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, Utf16ToUtf8(port).c_str(),
                      static_cast<long long>(c.nFrame), static_cast<long long>(c.nParity),
                      static_cast<long long>(c.nOverrun), static_cast<long long>(c.nBufferOverrun),
                      static_cast<long long>(c.nBreak));
}

std::string FormatLineErrorStatus(bool bCounted, const LineErrorCounts& counts) {
    if (!bCounted) {
        return "errors: n/a";
    }
    char text[128];
    // The two overruns are summed: overrun 2 and buffer overrun 3 print "overrun 5". Breaks are
    // not shown here, and snprintf truncates past 127 bytes.
    std::snprintf(text, sizeof text, "errors: framing %lld, parity %lld, overrun %lld",
                  static_cast<long long>(counts.nFrame), static_cast<long long>(counts.nParity),
                  static_cast<long long>(counts.nOverrun) +
                      static_cast<long long>(counts.nBufferOverrun));
    return text;
}
