// The texts of monitoring: the opened, closed and failure lines of the log, the failure text,
// the system's message for a status code, and durations.
#pragma once

#include "line/SystemTime.h"

#include <cstdint>
#include <string>
#include <string_view>

std::u16string FormatOpenedLine(const SYSTEMTIME& t, std::u16string_view port, int speed);
std::u16string FormatClosedLine(const SYSTEMTIME& t, std::u16string_view port, int speed);
// After the opened line, where the port's adapter holds received bytes for up to ms (its latency
// timer, above 1 ms): how late a byte's time stamp may be.
std::u16string FormatLatencyLine(const SYSTEMTIME& t, std::u16string_view port, int ms);

// The system's text for code, then a line break, then
// "Failed to start monitoring of port %s with speed %d"; that line alone when there is no text.
std::u16string FormatFailureText(int32_t code, std::u16string_view port, int speed);
// The "?????" line that carries a failure text into the log.
std::u16string FormatFailedLine(const SYSTEMTIME& t, std::u16string_view failureText);

// The system's message for the error number inside code, ending with a line break; empty when
// the code carries none or the system has no text for it.
std::u16string GetSystemErrorText(int32_t code);

// Seconds as "%02d:%02d:%02d.%02d" (hours, minutes, seconds, hundredths), rounded half up to the
// hundredth. Values whose hundredths do not fit 32 bits are clamped; not-a-number reads as 0.
std::u16string FormatDuration(double seconds);

// The system's text for an errno, without a line break ("Input/output error"); "error N" when the
// system has none.
std::u16string GetErrnoText(int nErrno);
// The same in the locale's character set, as the log file and a terminal take it.
std::string GetErrnoTextLocal(int nErrno);

// The system's message for an error number (an errno on Linux, a Win32 error on Windows), in the
// locale's language, without a line break; empty when the system has none. The one place each
// platform asks for it (MonitorTextPosix.cpp, MonitorTextWin32.cpp): the texts above come from it.
std::u16string GetSystemMessage(int nError);
// "\n##### hh:mm:ss.mmm PORT port lost: REASON #####\n": the port went away at t.
std::u16string FormatLostLine(const SYSTEMTIME& t, std::u16string_view port, int nErrno);
// The "^^^^^" line of a lost port that is there but cannot be opened again (it is busy, say);
// the tries go on. A marker of its own: "?????" is a failed start, and a reader of the log that
// takes it for one would see the run end there.
std::u16string FormatReopenFailedLine(const SYSTEMTIME& t, std::u16string_view port, int nErrno);
// The "^^^^^" line of a lost port that opens but fails again at once each time, for nError; the
// tries go on at the slower pace, without a word, until a byte comes.
std::u16string FormatFailsAtOnceLine(const SYSTEMTIME& t, std::u16string_view port, int nError);
