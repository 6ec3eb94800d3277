/*
 * Builds the log line that comes before a marked byte, stamped with the local time read through
 * systime.
 */
#include "line/ErrorMarks.h"

#include "line/SystemTime.h"
#include "line/WideText.h"

std::u16string FormatErrorMarkLine(uint8_t byte, bool isBreak) {
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    // The break line omits the byte, which for a break is always 00.
    if (isBreak) {
        return FormatText(">>>>> %02d:%02d:%02d.%03d Line break\n", t.wHour, t.wMinute, t.wSecond,
                          t.wMilliseconds);
    }
    return FormatText(">>>>> %02d:%02d:%02d.%03d Line error at byte 0x%02X\n", t.wHour, t.wMinute,
                      t.wSecond, t.wMilliseconds, byte);
}
