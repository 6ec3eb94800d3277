/*
 * Checks the program's text helpers against exact strings: banners and monitoring lines built from
 * a SYSTEMTIME, failure texts built from system messages, durations, program names, the default
 * log path and character set conversions. Tests that change the locale, the environment or
 * gettext's binding set them back at their end. One test builds its own German locale and libc
 * catalog in a scratch folder.
 */
#include "app/AppInfo.h"
#include "app/LocaleText.h"
#include "app/MonitorText.h"
#include "line/StatusCode.h"
#include "line/WideText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <libintl.h>
#include <limits>
#include <map>
#include <string>

#include "tests/support/Files.h"

namespace {

TEST(Texts, BannersAreZeroPaddedAndNameTheProgram) {
    // In SYSTEMTIME order: year, month, day of week, day, hour, minute, second, millisecond. The
    // banner shows day-month-year, zero-padded, and no day of week.
    const SYSTEMTIME t{2025, 3, 3, 5, 7, 8, 9, 10};
    EXPECT_EQ(FormatStartBanner(t, u"Varum2Test"),
              u"\n!!!!! 05-03-2025 07:08:09.010 Varum2Test Version 1, 0, 0, 0 launched !!!!!\n");
    EXPECT_EQ(FormatExitBanner(t, u"Other"),
              u"\n_____ 05-03-2025 07:08:09.010 Other Version 1, 0, 0, 0 exit _____\n");
    EXPECT_EQ(GetVersionString(), u"Version 1, 0, 0, 0");
}

TEST(Texts, MonitoringLines) {
    // Monitoring lines show only the time of day.
    const SYSTEMTIME t{2024, 12, 6, 14, 9, 5, 3, 42};
    EXPECT_EQ(FormatOpenedLine(t, u"ttyUSB0", 115200),
              u"\n+++++ 09:05:03.042 ttyUSB0 port opened, speed 115200 +++++\n");
    EXPECT_EQ(FormatClosedLine(t, u"ttyUSB0", 115200),
              u"\n----- 09:05:03.042 ttyUSB0 port closed (speed 115200)-----\n");
    // The text goes in as it is, so its % is not taken as a format directive.
    EXPECT_EQ(FormatFailedLine(t, u"100% wrong"), u"\n????? 09:05:03.042 100% wrong\n");
    EXPECT_EQ(FormatLatencyLine(t, u"ttyUSB0", 16),
              u"\n$$$$$ 09:05:03.042 ttyUSB0 adapter latency timer 16 ms: time stamps may be up to "
              u"16 ms late $$$$$\n");
}

TEST(Texts, FailureTextAndSystemMessages) {
    // The C locale gives the untranslated messages compared below.
    const std::string old = std::setlocale(LC_MESSAGES, nullptr);
    std::setlocale(LC_MESSAGES, "C");
    EXPECT_EQ(GetSystemErrorText(StatusFromErrno(EACCES)), u"Permission denied\n");
    EXPECT_EQ(
        FormatFailureText(StatusFromErrno(ENOENT), u"ttyS9", 9600),
        u"No such file or directory\n\nFailed to start monitoring of port ttyS9 with speed 9600");
    // No text for the code: the failure line alone.
    for (const int32_t code : {0, StatusFromErrno(4000), static_cast<int32_t>(0x80004005u)}) {
        EXPECT_EQ(GetSystemErrorText(code), u"");
        // An empty port name leaves two spaces around it.
        EXPECT_EQ(FormatFailureText(code, u"", 110),
                  u"Failed to start monitoring of port  with speed 110");
    }
    std::setlocale(LC_MESSAGES, old.c_str());
}

// A message catalog in the machine-object format that gettext reads: the header entry and the
// translations, originals in sorted order.
void WriteCatalog(const std::filesystem::path& path,
                  const std::map<std::string, std::string>& map) {
    // The file starts with a 28-byte header of seven 32-bit words. Next come the originals' table
    // and the translations' table of (length, offset) pairs, 8 bytes each, and then the strings.
    // With two entries the tables start at 28 and 44, and the strings at 60.
    std::filesystem::create_directories(path.parent_path());
    const auto n = static_cast<uint32_t>(map.size());
    const uint32_t originals = 28;
    const uint32_t translations = originals + 8 * n;
    uint32_t at = translations + 8 * n;
    std::string strings;
    auto put = [](std::string& out, uint32_t v) {
        out.append(reinterpret_cast<const char*>(&v), 4);
    };
    std::string originalTable;
    std::string translationTable;
    // All originals come before all translations, and each ends in a NUL that its stored length
    // leaves out.
    for (const bool original : {true, false}) {
        for (const auto& [from, to] : map) {
            const std::string& text = original ? from : to;
            put(original ? originalTable : translationTable, static_cast<uint32_t>(text.size()));
            put(original ? originalTable : translationTable, at);
            strings += text;
            strings.push_back('\0');
            at += static_cast<uint32_t>(text.size() + 1);
        }
    }
    std::string header;
    // The header holds the magic number, the revision, the entry count, the two table offsets and
    // a hash table of size 0. Words are written in host byte order.
    for (const uint32_t v : {0x950412deu, 0u, n, originals, translations, 0u, at}) {
        put(header, v);
    }
    std::ofstream(path, std::ios::binary) << header << originalTable << translationTable << strings;
}

// In a locale of another character set the system's texts come in that character set; they are
// read as such, not as UTF-8 ("f?r das Ger?t"). Shown here with a German catalog of our own in
// ISO-8859-1.
TEST(Texts, SystemMessagesAreReadInTheLocalesCharacterSet) {
    ScratchDir dir;
    const std::string locale = dir.file("de_DE.ISO-8859-1");
    if (std::system(
            ("localedef -i de_DE -f ISO-8859-1 '" + locale + "' >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "localedef cannot build de_DE.ISO-8859-1 here";
    }
    // The catalog is UTF-8, as its header entry says, and gettext converts it to the locale's
    // ISO-8859-1, so strerror returns Latin-1 bytes.
    WriteCatalog(dir.path() / "de/LC_MESSAGES/libc.mo",
                 {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                  {"Inappropriate ioctl for device",
                   "Unpassender IOCTL (I/O-Control) f\xC3\xBCr das Ger\xC3\xA4t"}});
    const std::string old = std::setlocale(LC_ALL, nullptr);
    setenv("LOCPATH", dir.path().c_str(), 1);
    // LANGUAGE, if set, would pick the catalog language ahead of the locale.
    unsetenv("LANGUAGE");
    // strerror takes its texts from the libc domain, which is bound here to the catalog written
    // above.
    bindtextdomain("libc", dir.path().c_str());
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.ISO-8859-1"), nullptr);

    EXPECT_EQ(GetSystemErrorText(StatusFromErrno(ENOTTY)),
              u"Unpassender IOCTL (I/O-Control) f\u00FCr das Ger\u00E4t\n");
    EXPECT_EQ(LocaleToUtf16("Ger\xE4t"), u"Ger\u00E4t");
    // The euro sign has no ISO-8859-1 byte and becomes '?'.
    EXPECT_EQ(Utf16ToLocale(u"f\u00FCr \u20AC"), "f\xFCr ?");

    std::setlocale(LC_ALL, old.c_str());
    bindtextdomain("libc", "/usr/share/locale");
    unsetenv("LOCPATH");
}

TEST(Texts, Durations) {
    // Values are rounded to hundredths before they are split, so 3599.999 gives 01:00:00.00, and
    // hours may pass two digits. Large values and infinity stop at 2147483647 hundredths, shown as
    // 5965:13:56.47. Minus infinity gives -2147483648 hundredths with every field negative, and
    // NaN gives zero.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double seconds;
        const char16_t* text;
    } cases[] = {
        {0, u"00:00:00.00"},          {61.25, u"00:01:01.25"},
        {3725.5, u"01:02:05.50"},     {3599.999, u"01:00:00.00"},
        {360000, u"100:00:00.00"},    {0.004, u"00:00:00.00"},
        {0.005, u"00:00:00.01"},      {1e300, u"5965:13:56.47"},
        {inf, u"5965:13:56.47"},      {std::nan(""), u"00:00:00.00"},
        {-inf, u"-5965:-13:-56.-48"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
    }
}

TEST(Texts, ProgramNamesAndDefaultLogPath) {
    // Only the last extension is removed, and a dot in a folder name does not count as one.
    EXPECT_EQ(BaseNameOf("/usr/bin/Varum2Test"), "Varum2Test");
    EXPECT_EQ(BaseNameOf("/opt/x.y/Other.exe"), "Other");
    EXPECT_EQ(BaseNameOf("a.b.c"), "a.b");
    const char* home = std::getenv("HOME");
    const std::string saved = home != nullptr ? home : "";
    setenv("HOME", "/home/tester/", 1);
    EXPECT_EQ(DefaultLogPath("Other"), "/home/tester/Other.txt");
    // Byte for byte, also where the bytes are no UTF-8.
    setenv("HOME", "/home/caf\xE9", 1);
    EXPECT_EQ(DefaultLogPath("Other\xFF"), "/home/caf\xE9/Other\xFF.txt");
    setenv("HOME", saved.c_str(), 1);
}

TEST(Texts, WideTextRoundTrip) {
    const std::string utf8 = "Port \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(utf8)), utf8);
    // Bytes that are no UTF-8 (a port's or file's name in another character set) come back as
    // they were; in log text they show as U+FFFD, as does any lone surrogate.
    for (const std::string bytes : {"tty\xE9", "\xFF\xFE", "a\xC3", "\xED\xB2\x80", "\xF0\x9F"}) {
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(bytes)), bytes) << testing::PrintToString(bytes);
    }
    char out[16];
    // The stray FF comes back through Utf16ToUtf8, but EncodeUtf8 writes U+FFFD (EF BF BD) in its
    // place.
    const std::u16string kept = Utf8ToUtf16("a\xFF");
    EXPECT_EQ(std::string(out, EncodeUtf8(kept, out, LineEnds::AsIs)), "a\xEF\xBF\xBD");
    // A lone high surrogate gives U+FFFD, while U+DCFF comes out as the byte FF.
    EXPECT_EQ(Utf16ToUtf8(u"\xD800x\xDCFF"), "\xEF\xBF\xBDx\xFF");
    EXPECT_EQ(FormatText("%s=%d", "\xC3\xA9", 5), u"\u00E9=5");
    EXPECT_EQ(FormatText("%s", std::string(1000, 'x').c_str()).size(), 1000u);
}

} // namespace
