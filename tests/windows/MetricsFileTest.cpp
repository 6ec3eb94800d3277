// The metrics file under Wine: replaced whole through a temporary file (MoveFileExW), as
// windows_exporter's textfile collector reads it, and a failure that keeps the earlier text.
#include "app/MetricsFile.h"
#include "app/MetricsText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <windows.h>

namespace {

namespace fs = std::filesystem;

// Binary mode compares the bytes as stored, with no line-end translation.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(WinMetricsFile, ReplacedWholeWithNoTemporaryLeftAndFailuresKeepTheText) {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    // The process id keeps concurrent runs out of each other's folders.
    const fs::path folder =
        fs::path(base) / ("varum2-metrics-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder);
    CMetricsFile file((folder / "varum2mon.prom").string());

    MetricsSample s;
    s.strPort = "COM3";
    s.counts.nPackets = 5;
    const std::string text = FormatMetrics(s);
    // The first write makes the file, so the second must replace a file that exists.
    EXPECT_EQ(file.Write("old 1\n"), 0);
    EXPECT_EQ(file.Write(text), 0) << "the earlier file is replaced";
    EXPECT_EQ(ReadText(file.Path()), text);
    EXPECT_NE(text.find("varum2mon_packets_total{port=\"COM3\",by_id=\"\"} 5\n"),
              std::string::npos);
    // Only varum2mon.prom may remain, so the temporary was renamed away.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "no temporary file left";

    EXPECT_NE(CMetricsFile((folder / "missing" / "x.prom").string()).Write("a 1\n"), 0);
    // A non-empty directory at the target name keeps the replacement from taking its place.
    fs::create_directories(folder / "busy.prom" / "inside");
    EXPECT_NE(CMetricsFile((folder / "busy.prom").string()).Write("a 1\n"), 0);
    // The two entries are varum2mon.prom and the busy.prom directory; neither failed write left a
    // temporary behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2)
        << "no temporary file left";
    EXPECT_EQ(ReadText(file.Path()), text);

    // The error_code overload lets cleanup fail without throwing.
    std::error_code ec;
    fs::remove_all(folder, ec);
}

} // namespace
