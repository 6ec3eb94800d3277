/*
 * Builds the program's identifying texts: the version string, the base name of a path, and the
 * log's banner and marker lines. Both banners share one layout, where FormatBanner puts the time,
 * the base name and the version between the marks and adds the word. WriteStartBanner and
 * WriteExitBanner read the local time and hand the banner to WriteLog. The date and reopen lines
 * carry no version.
 */
#include "app/AppInfo.h"

#include "line/LogSink.h"
#include "line/WideText.h"
#include "version.h"

std::u16string GetBuiltVersionString() {
    return std::u16string(u"Version ") + VARUM2_PRODUCT_VERSION;
}

// Only '/' separates folders here, and only the last dot is cut: "/a/b.tar.gz" gives "b.tar",
// "dir/" gives "", and ".profile" gives "" because its dot is at 0.
std::string BaseNameOf(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    std::string_view name = (slash == std::string_view::npos) ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    return std::string(name);
}

std::u16string GetProgramBaseName() {
    return Utf8ToUtf16(GetProgramFileBaseName());
}

namespace {

// The two banners differ only in their marks and their word.
std::u16string FormatBanner(const char* mark, const char* word, const SYSTEMTIME& t,
                            std::u16string_view baseName) {
    // Fields are zero-padded (day 5 prints as "05", 45 ms as "045"); the name and version are
    // turned into UTF-8 for the %s fields.
    return FormatText("\n%s %02d-%02d-%04d %02d:%02d:%02d.%03d %s %s %s %s\n", mark, t.wDay,
                      t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                      Utf16ToUtf8(baseName).c_str(), Utf16ToUtf8(GetVersionString()).c_str(), word,
                      mark);
}

} // namespace

std::u16string FormatStartBanner(const SYSTEMTIME& t, std::u16string_view baseName) {
    return FormatBanner("!!!!!", "launched", t, baseName);
}

std::u16string FormatExitBanner(const SYSTEMTIME& t, std::u16string_view baseName) {
    return FormatBanner("_____", "exit", t, baseName);
}

std::u16string FormatDateLine(const SYSTEMTIME& t) {
    // Each "%%" prints one "%", so each run of ten in the format gives the five marks of the line.
    return FormatText("\n%%%%%%%%%% %02d-%02d-%04d %%%%%%%%%%\n", t.wDay, t.wMonth, t.wYear);
}

std::u16string FormatReopenLine(const SYSTEMTIME& t, std::u16string_view baseName) {
    // No blank line before it: it is the first line of its file.
    return FormatText("&&&&& %02d-%02d-%04d %02d:%02d:%02d.%03d %s log reopened &&&&&\n", t.wDay,
                      t.wMonth, t.wYear, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                      Utf16ToUtf8(baseName).c_str());
}

void WriteStartBanner(std::u16string_view baseName) {
    SYSTEMTIME t{};
    // The time is read just before formatting, so the banner shows when it was written.
    systime::GetLocalTime(&t);
    WriteLog(FormatStartBanner(t, baseName));
}

void WriteExitBanner(std::u16string_view baseName) {
    SYSTEMTIME t{};
    systime::GetLocalTime(&t);
    WriteLog(FormatExitBanner(t, baseName));
}
