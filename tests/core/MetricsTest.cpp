// The metrics for Prometheus: the text checked line by line and by Prometheus's own promtool,
// the file replaced whole, and a run on a real pty that is unplugged, sampled by the reporter.
#include "app/LogWriter.h"
#include "app/MetricsFile.h"
#include "app/MetricsReporter.h"
#include "app/MetricsText.h"
#include "app/MonitorSession.h"
#include "line/Varum2.h"
#include "line/WideText.h"
#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/ReplugPort.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// promtool check metrics on text: its exit status and everything it said. Empty status -1 when
// promtool is missing.
struct PromtoolResult {
    int status = -1;
    std::string output;
};
PromtoolResult PromtoolCheckMetrics(const std::string& text) {
    PromtoolResult r;
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        return r;
    }
    ScratchDir scratch;
    CMetricsFile input(scratch.file("input.prom"));
    if (input.Write(text) != 0) {
        r.output = "cannot write " + input.Path();
        return r;
    }
    const std::string command = "promtool check metrics <" + input.Path() + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) {
        r.output.append(buffer, n);
    }
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return r;
}

MetricsSample FullSample() {
    MetricsSample s;
    s.strPort = "serial/by-id/usb-FTDI_FT232R_A1-if00-port0";
    s.strById = "usb-FTDI_FT232R_A1-if00-port0";
    s.strVersion = "1.0.0.0";
    s.nSpeed = 115200;
    s.counts.nBytesReceived = 123456;
    s.counts.nWaitCount = 789;
    s.counts.nPackets = 42;
    s.counts.nCutPackets = 2;
    s.counts.bLineErrorsCounted = true;
    s.counts.lineErrors = {3, 4, 5, 6, 7};
    s.bPortUp = true;
    s.nLosses = 1;
    s.dSinceLastPacket = 1.25;
    s.nLogBytesLost = 100;
    s.nPcapBytesLost = 200;
    s.dWrittenAt = 1797500000.5;
    return s;
}

TEST(MetricsText, EverySeriesWithItsLabelsAndValue) {
    const std::string text = FormatMetrics(FullSample());
    const std::string l =
        R"({port="serial/by-id/usb-FTDI_FT232R_A1-if00-port0",by_id="usb-FTDI_FT232R_A1-if00-port0")";
    for (const std::string& line : {
             "varum2mon_info" + l + R"(,version="1.0.0.0",speed="115200"} 1)",
             "varum2mon_received_bytes_total" + l + "} 123456",
             "varum2mon_read_passes_total" + l + "} 789",
             "varum2mon_packets_total" + l + "} 42",
             "varum2mon_cut_packets_total" + l + "} 2",
             "varum2mon_line_errors_total" + l + R"(,kind="framing"} 3)",
             "varum2mon_line_errors_total" + l + R"(,kind="parity"} 4)",
             "varum2mon_line_errors_total" + l + R"(,kind="overrun"} 5)",
             "varum2mon_line_errors_total" + l + R"(,kind="buffer_overrun"} 6)",
             "varum2mon_line_errors_total" + l + R"(,kind="break"} 7)",
             "varum2mon_port_up" + l + "} 1",
             "varum2mon_port_losses_total" + l + "} 1",
             "varum2mon_since_last_packet_seconds" + l + "} 1.25",
             "varum2mon_log_lost_bytes_total" + l + "} 100",
             "varum2mon_pcap_lost_bytes_total" + l + "} 200",
             "varum2mon_metrics_written_timestamp_seconds" + l + "} 1797500000.5",
             std::string("# TYPE varum2mon_line_errors_total counter"),
             std::string("# TYPE varum2mon_port_up gauge"),
         }) {
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\nin:\n" << text;
    }
    EXPECT_TRUE(text.ends_with("\n"));
}

TEST(MetricsText, LineErrorsOnlyWhereTheDriverCounts) {
    MetricsSample s = FullSample();
    s.counts.bLineErrorsCounted = false;
    s.bPortUp = false;
    const std::string text = FormatMetrics(s);
    EXPECT_EQ(text.find("line_errors"), std::string::npos) << text;
    EXPECT_NE(text.find("\nvarum2mon_port_up{"), std::string::npos);
    EXPECT_NE(text.find("} 0\n# HELP varum2mon_port_losses_total"), std::string::npos) << text;
}

TEST(MetricsText, LabelValuesAreEscaped) {
    EXPECT_EQ(EscapeLabelValue(R"(a"b\c)"
                               "\n"),
              R"(a\"b\\c\n)");
    MetricsSample s = FullSample();
    s.strPort = "COM3";
    s.strById = "";
    EXPECT_NE(FormatMetrics(s).find(R"(varum2mon_packets_total{port="COM3",by_id=""} 42)"),
              std::string::npos);
}

// Prometheus's own check of the format and its naming rules: nothing to say, for every shape the
// text takes.
TEST(MetricsText, PromtoolFindsNothing) {
    MetricsSample uncounted = FullSample();
    uncounted.counts = {};
    uncounted.strById = "";
    MetricsSample odd = FullSample();
    odd.strPort = "pts/3";
    odd.strById = "usb-Odd_\"quoted\"_\\path-if00";
    for (const MetricsSample& s : {FullSample(), uncounted, odd}) {
        const PromtoolResult r = PromtoolCheckMetrics(FormatMetrics(s));
        if (r.status < 0) {
            GTEST_SKIP()
                << "promtool is missing (Debian package prometheus; scripts/deps installs it)";
        }
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "") << FormatMetrics(s);
    }
}

class MetricsFileTest : public testing::Test {
protected:
    ScratchDir scratch;
    const fs::path& folder = scratch.path();
};

TEST_F(MetricsFileTest, ReplacedWholeReadableByAllAndNoTemporaryLeft) {
    const mode_t umaskBefore = umask(077);
    CMetricsFile file((folder / "x.prom").string());
    EXPECT_EQ(file.Write("first 1\n"), 0);
    // A reader that holds the old file keeps reading the old text: the new one is another file.
    const int old = open(file.Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    EXPECT_EQ(file.Write("second 2\n"), 0);
    umask(umaskBefore);
    char oldText[16] = {};
    EXPECT_EQ(read(old, oldText, sizeof oldText - 1), 8);
    close(old);
    EXPECT_STREQ(oldText, "first 1\n");
    EXPECT_EQ(ReadWhole(file.Path()), "second 2\n");
    struct stat st {};
    ASSERT_EQ(stat(file.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644U) << "the exporter runs as a user of its own";
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(MetricsFileTest, AFailureKeepsTheEarlierTextAndLeavesNoTemporary) {
    EXPECT_EQ(CMetricsFile((folder / "missing" / "x.prom").string()).Write("a 1\n"), ENOENT);
    // The rename fails: the path is a folder that is not empty.
    fs::create_directories(folder / "busy.prom" / "inside");
    EXPECT_NE(CMetricsFile((folder / "busy.prom").string()).Write("a 1\n"), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "no temporary file left";
}

// The temporary file's name is made anew for every write, with O_EXCL and O_NOFOLLOW: whatever is
// planted at a name that it could have (a hard link to another file, a link, a FIFO that nobody
// reads) is neither written nor waited for.
TEST_F(MetricsFileTest, NothingPlantedBesideTheFileIsWrittenOrWaitedFor) {
    // A hard link to someone's file, and a FIFO that nobody reads, at the name that the temporary
    // file once had; a link at another name.
    const fs::path victim = folder / "victim.txt";
    std::ofstream(victim) << "someone's file\n";
    const std::string linked = (folder / "x.prom").string();
    const std::string fifo = (folder / "y.prom").string();
    fs::create_hard_link(victim, linked + ".tmp");
    fs::create_symlink(victim, linked + ".lnk.tmp");
    ASSERT_EQ(mkfifo((fifo + ".tmp").c_str(), 0600), 0);
    for (const std::string& path : {linked, fifo}) {
        CMetricsFile file(path);
        EXPECT_EQ(file.Write("a 1\n"), 0);
        EXPECT_EQ(file.Write("a 2\n"), 0);
        EXPECT_EQ(ReadWhole(path), "a 2\n");
    }
    EXPECT_EQ(ReadWhole(victim), "someone's file\n");
    // Only what was there before, and the two files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 6);
}

// Monitors that share one metrics file each publish whole texts: a reader sees one of them, never
// an empty or a mixed file.
TEST_F(MetricsFileTest, WritersThatShareTheFilePublishWholeTexts) {
    const std::string path = (folder / "shared.prom").string();
    std::vector<std::string> texts;
    for (int i = 0; i < 6; ++i) {
        texts.push_back(
            std::string(static_cast<size_t>(4000 + 1000 * i), static_cast<char>('a' + i)) + "\n");
    }
    ASSERT_EQ(CMetricsFile(path).Write(texts[0]), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (const std::string& text : texts) {
        writers.emplace_back([&stop, &path, &text] {
            CMetricsFile mine(path); // each as a monitor of its own
            while (!stop) {
                EXPECT_EQ(mine.Write(text), 0);
            }
        });
    }
    int bad = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string seen = ReadWhole(path);
        bad += std::find(texts.begin(), texts.end(), seen) == texts.end() ? 1 : 0;
    }
    stop = true;
    for (std::thread& t : writers) {
        t.join();
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A run on a pty: packets, one of them cut at the length limit, then an unplug. Sampled by the
// reporter, written, read back and checked by promtool.
TEST(MetricsReporter, CountsOfARunAndThePortGoingAway) {
    TextCapture capture;
    ReplugPort port;
    ASSERT_TRUE(port.ok());
    CVarum2 reader;
    CMonitorSession session(reader);
    CLogWriter log;
    const fs::path file = port.folder() / "varum2mon.prom";
    CMetricsReporter reporter(session, &log, nullptr, CMetricsFile(file.string()), port.portName(),
                              "usb-X-if00");

    ASSERT_EQ(session.Start(Utf8ToUtf16(port.portName()), 9600), u"");
    const std::string whole("\x7E\x7E\x05\x01\x02\x00\x10OK~", 10);
    const std::string cut = "\x7E\x7E" + std::string(4096, 'x');
    port.pty().send(whole + cut + whole);
    const auto total = static_cast<int64_t>(2 * whole.size() + cut.size());
    ASSERT_TRUE(PollUntil([&] { return session.Snapshot().nBytesReceived == total; }));

    MetricsSample s = reporter.Sample();
    EXPECT_EQ(s.counts.nPackets, 3);
    EXPECT_EQ(s.counts.nCutPackets, 1);
    EXPECT_TRUE(s.bPortUp);
    EXPECT_EQ(s.nLosses, 0);
    EXPECT_GE(s.dSinceLastPacket, 0.0);
    EXPECT_LT(s.dSinceLastPacket, 5.0);
    EXPECT_EQ(s.strVersion, "1.0.0.0");
    EXPECT_EQ(s.nSpeed, 9600);

    port.unplug();
    ASSERT_TRUE(PollUntil([&] { return session.GetLineStatus().bLost; }));
    ASSERT_EQ(reporter.Write(), 0);
    const std::string text = ReadWhole(file.string());
    const std::string l = "{port=\"" + port.portName() + "\",by_id=\"usb-X-if00\"}";
    EXPECT_NE(text.find("\nvarum2mon_port_up" + l + " 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nvarum2mon_port_losses_total" + l + " 1\n"), std::string::npos);
    EXPECT_NE(text.find("\nvarum2mon_packets_total" + l + " 3\n"), std::string::npos);
    EXPECT_NE(
        text.find("\nvarum2mon_received_bytes_total" + l + " " + std::to_string(total) + "\n"),
        std::string::npos);
    const PromtoolResult r = PromtoolCheckMetrics(text);
    if (r.status >= 0) {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "");
    }
    session.Stop();
    EXPECT_FALSE(reporter.Sample().bPortUp);
}

} // namespace
