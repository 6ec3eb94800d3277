/*
 * Builds the text lines that monitoring writes into the log, and the error texts inside them. Each
 * event line is wrapped in line breaks and starts with a marker of five repeated characters and
 * the time of day to the millisecond. The UTF-16 port name and message are converted to UTF-8 for
 * FormatText's %s. Error texts come from the platform's GetSystemMessage: status codes go through
 * ErrnoFromStatus first, and GetErrnoText falls back to "error N". FormatDuration turns seconds
 * into hours, minutes, seconds and hundredths.
 */
#include "app/MonitorText.h"

#include "app/LocaleText.h"
#include "line/ComPortReader.h"
#include "line/StatusCode.h"
#include "line/WideText.h"

#include <climits>
#include <cmath>
#include <cstring>

std::u16string FormatOpenedLine(const SYSTEMTIME& t, std::u16string_view port, int speed) {
    return FormatText("\n+++++ %02d:%02d:%02d.%03d %s port opened, speed %d +++++\n", t.wHour,
                      t.wMinute, t.wSecond, t.wMilliseconds, Utf16ToUtf8(port).c_str(), speed);
}

std::u16string FormatLatencyLine(const SYSTEMTIME& t, std::u16string_view port, int ms) {
    // ms fills both the timer value and the bound on lateness, so a 16 ms timer reads "latency
    // timer 16 ms: time stamps may be up to 16 ms late".
    return FormatText("\n$$$$$ %02d:%02d:%02d.%03d %s adapter latency timer %d ms: time stamps "
                      "may be up to %d ms late $$$$$\n",
                      t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, Utf16ToUtf8(port).c_str(), ms,
                      ms);
}

std::u16string FormatClosedLine(const SYSTEMTIME& t, std::u16string_view port, int speed) {
    return FormatText("\n----- %02d:%02d:%02d.%03d %s port closed (speed %d)-----\n", t.wHour,
                      t.wMinute, t.wSecond, t.wMilliseconds, Utf16ToUtf8(port).c_str(), speed);
}

std::u16string GetSystemErrorText(int32_t code) {
    // An e of 0 is taken as no error number inside code, and then no message is asked for.
    const int e = ErrnoFromStatus(code);
    std::u16string text = e != 0 ? GetSystemMessage(e) : std::u16string();
    // The line break goes only onto real text, so callers can test the result for emptiness.
    return text.empty() ? text : text + u"\n";
}

std::u16string GetErrnoText(int nErrno) {
    std::u16string text = GetSystemMessage(nErrno);
    // A number the system has no text for, say 9999, reads "error 9999".
    return text.empty() ? FormatText("error %d", nErrno) : text;
}

std::string GetErrnoTextLocal(int nErrno) {
    return Utf16ToLocale(GetErrnoText(nErrno));
}

std::u16string FormatFailureText(int32_t code, std::u16string_view port, int speed) {
    std::u16string text = GetSystemErrorText(code);
    // With no system text, the result is the failure sentence alone.
    if (!text.empty()) {
        text += u"\n";
    }
    text += FormatText("Failed to start monitoring of port %s with speed %d",
                       Utf16ToUtf8(port).c_str(), speed);
    return text;
}

std::u16string FormatFailedLine(const SYSTEMTIME& t, std::u16string_view failureText) {
    return FormatText("\n????? %02d:%02d:%02d.%03d %s\n", t.wHour, t.wMinute, t.wSecond,
                      t.wMilliseconds, Utf16ToUtf8(failureText).c_str());
}

std::u16string FormatDuration(double seconds) {
    // Seconds are scaled to hundredths, and adding 0.5 before truncation rounds half up for
    // non-negative values: 3725.456 s gives 372546.1, so cs is 372546.
    const double scaled = seconds * 100.0 + 0.5;
    int32_t cs = 0;
    // NaN compares false with both limits, so it must be caught first; the clamps keep the cast in
    // range, since converting an out-of-range double to int32_t is undefined.
    if (std::isnan(scaled)) {
        cs = 0;
    } else if (scaled >= static_cast<double>(INT32_MAX)) {
        cs = INT32_MAX;
    } else if (scaled <= static_cast<double>(INT32_MIN)) {
        cs = INT32_MIN;
    } else {
        cs = static_cast<int32_t>(scaled); // toward zero
    }
    // 360000 hundredths make an hour and 6000 a minute: 372546 gives 1 hour, remainder 12546, then
    // 2 minutes, remainder 546, then 5 s and 46 hundredths: "01:02:05.46".
    const int32_t hours = cs / 360000;
    const int32_t r = cs % 360000;
    const int32_t minutes = r / 6000;
    const int32_t r2 = r % 6000;
    return FormatText("%02d:%02d:%02d.%02d", hours, minutes, r2 / 100, r2 % 100);
}

std::u16string FormatLostLine(const SYSTEMTIME& t, std::u16string_view port, int nErrno) {
    // The reason goes through GetErrnoText, so an error number with no system text still shows as
    // "error N".
    return FormatText("\n##### %02d:%02d:%02d.%03d %s port lost: %s #####\n", t.wHour, t.wMinute,
                      t.wSecond, t.wMilliseconds, Utf16ToUtf8(port).c_str(),
                      Utf16ToUtf8(GetErrnoText(nErrno)).c_str());
}

std::u16string FormatReopenFailedLine(const SYSTEMTIME& t, std::u16string_view port, int nErrno) {
    return FormatText("\n^^^^^ %02d:%02d:%02d.%03d %s port cannot be reopened: %s; still trying\n",
                      t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, Utf16ToUtf8(port).c_str(),
                      Utf16ToUtf8(GetErrnoText(nErrno)).c_str());
}

std::u16string FormatFailsAtOnceLine(const SYSTEMTIME& t, std::u16string_view port, int nError) {
    return FormatText(
        "\n^^^^^ %02d:%02d:%02d.%03d %s port fails each time it is opened: %s; still trying, "
        "every %d s\n",
        t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, Utf16ToUtf8(port).c_str(),
        Utf16ToUtf8(GetErrnoText(nError)).c_str(), kQuietReopenIntervalMs / 1000);
}
