// Telling the user of a log that cannot be written: the rule that tells each failure once (shared
// with varum2mon), and the dialog's warning boxes on a fake view with a real log writer: one when
// the dialog opens and one when monitoring starts while the log fails, and one for every later
// time that writing stops working, however much text it costs.
#include "FakeView.h"
#include "MemoryStore.h"
#include "TestFolder.h"

#include "app/LogHealthNews.h"
#include "line/WideText.h"
#include "res/resource.h"

#include <cstring>
#include <gtest/gtest.h>
#ifndef _WIN32
#include "tests/support/Pty.h"

#include <sys/mount.h>
#include <unistd.h>
#endif

namespace {

TEST(LogHealthNewsTest, EachFailureIsToldOnceAndSoIsItsEnd) {
    struct Step {
        const char* what;
        LogState state;
        uint64_t episode;
        bool failed;
        bool recovered;
    };
    const Step steps[] = {
        {"nothing yet", LogState::NotTried, 0, false, false},
        {"open", LogState::Open, 0, false, false},
        {"cannot open", LogState::CannotOpen, 1, true, false},
        {"still cannot", LogState::CannotOpen, 1, false, false},
        {"open at last", LogState::Open, 1, false, true},
        {"and stays so", LogState::Open, 1, false, false},
        {"a write fails", LogState::WriteFailed, 2, true, false},
        {"writes again", LogState::Recovered, 2, false, true},
        {"failed and over between two looks", LogState::Recovered, 3, true, true},
        {"failed twice between two looks", LogState::WriteFailed, 5, true, false},
    };
    CLogHealthNews news;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        LogHealth health;
        health.state = s.state;
        health.episode = s.episode;
        const LogNews n = news.Take(health);
        EXPECT_EQ(n.bFailed, s.failed);
        EXPECT_EQ(n.bRecovered, s.recovered);
    }
}

TEST(LogHealthNewsTest, WhatIsMarkedToldIsNoNews) {
    CLogHealthNews news;
    LogHealth health;
    health.state = LogState::CannotOpen;
    health.episode = 1;
    news.MarkTold(health);
    EXPECT_FALSE(news.Take(health).bFailed);
    health.state = LogState::Open;
    EXPECT_TRUE(news.Take(health).bRecovered);
}

class LogBoxTest : public testing::Test {
protected:
    LogBoxTest() {
        dlg.SetPortSource([this] { return ports; });
        dlg.SetAliasFolder("no/such/by-id/folder");
        dlg.SetLogWriter(&log);
    }
    ~LogBoxTest() override { log.Close(); }

    // The log at path, tried once as the application does before the dialog shows.
    LogHealth StartLog(const std::string& path) {
        log.SetLogPath(path);
        dlg.SetLogPath(Utf8ToUtf16(path));
        log.WriteLog(u"\n!!!!! start !!!!!\n");
        return log.TryOpen();
    }

    TestFolder folder;
    std::vector<std::u16string> ports = {u"ttyVARUM404"};
    CLogWriter log;
    CMemoryStore store;
    CVarum2TestDlg dlg{store};
    CFakeView view{dlg};
};

TEST_F(LogBoxTest, ALogThatCannotBeOpenedIsToldWhenTheDialogShows) {
    const std::string path = folder.Path("no/such/folder/board.txt");
    ASSERT_TRUE(StartLog(path).Failing());
    view.Show();
    EXPECT_TRUE(view.RunPostedUntil([&] { return !view.boxes.empty(); }));
    // Tried again and still failing: the same failure, no other box.
    log.TryOpen();
    view.RunPosted();
    ASSERT_EQ(view.boxes.size(), 1U);
    const CFakeView::Box& box = view.boxes[0];
    EXPECT_EQ(box.kind, BoxKind::Warning);
    const std::string text = Utf16ToUtf8(box.text);
    EXPECT_EQ(text.rfind("The log file cannot be opened:\n" + path + "\n\n", 0), 0U) << text;
    EXPECT_NE(text.find("Monitoring works, but nothing is logged until the file can be written."),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 44), "\n\nClick the log path to choose another file.");
    // A failed start tells of the port only.
    view.Click(IDC_START);
    ASSERT_EQ(view.boxes.size(), 2U);
    EXPECT_EQ(view.boxes[1].kind, BoxKind::Error);
}

TEST_F(LogBoxTest, AWorkingLogShowsNoBox) {
    ASSERT_FALSE(StartLog(folder.Path("board.txt")).Failing());
    view.Show();
    log.Flush();
    view.RunPosted();
    EXPECT_TRUE(view.boxes.empty());
}

#ifndef _WIN32

// Monitoring starts while the log fails: a box then too, after the wait cursor; monitoring runs.
TEST_F(LogBoxTest, ALogThatCannotBeOpenedIsToldAgainWhenMonitoringStarts) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ports = {Utf8ToUtf16(pty.portName())};
    ASSERT_TRUE(StartLog(folder.Path("no/such/folder/board.txt")).Failing());
    view.Show();
    EXPECT_TRUE(view.RunPostedUntil([&] { return view.boxes.size() == 1; }));
    view.Click(IDC_START);
    EXPECT_EQ(dlg.m_bRunning, 1);
    ASSERT_EQ(view.boxes.size(), 2U);
    EXPECT_EQ(view.boxes[1].kind, BoxKind::Warning);
    EXPECT_FALSE(view.boxes[1].bWaitCursor);
    EXPECT_EQ(view.boxes[1].text, view.boxes[0].text);
}

// Writing stops working for good (/dev/full): one box, however many texts are lost.
TEST_F(LogBoxTest, OneBoxForAFailureHoweverMuchTextItCosts) {
    StartLog("/dev/full");
    view.Show();
    for (int round = 0; round < 5; ++round) {
        const uint64_t before = log.Health().bytesLost;
        log.WriteLog(u"Received byte: 0x41\tA\n");
        log.Flush();
        EXPECT_GT(log.Health().bytesLost, before);
        view.RunPosted();
    }
    ASSERT_EQ(view.boxes.size(), 1U);
    EXPECT_EQ(
        Utf16ToUtf8(view.boxes[0].text).rfind("Writing the log file failed:\n/dev/full\n\n", 0),
        0U);
    EXPECT_NE(view.boxes[0].text.find(u"No space left on device"), std::u16string::npos);
}

// The disk fills up while monitoring and is freed again: one box for the whole episode however
// much text is lost, and the log says how much it was once writing works again.
TEST_F(LogBoxTest, ADiskThatFillsUpIsToldInOneBox) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may mount a tmpfs";
    }
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ports = {Utf8ToUtf16(pty.portName())};
    const std::string mnt = folder.Path("mnt");
    std::filesystem::create_directories(mnt);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0777"), 0)
        << std::strerror(errno);
    const std::string logPath = mnt + "/monitor.txt";
    const std::string filler = mnt + "/filler";
    InstallLogSink(&log);
    ASSERT_FALSE(StartLog(logPath).Failing());
    view.Show();
    view.Click(IDC_START);
    ASSERT_EQ(dlg.m_bRunning, 1);
    log.Flush();
    {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    }
    // Three rounds of text lost, each written and failed on its own.
    for (int round = 0; round < 3; ++round) {
        const uint64_t before = log.Health().bytesLost;
        pty.send(std::string(1000, 'A'));
        EXPECT_TRUE(view.RunPostedUntil([&] { return log.Health().bytesLost > before; }));
    }
    EXPECT_TRUE(view.RunPostedUntil([&] { return view.boxes.size() == 1; }));
    unlink(filler.c_str());
    pty.send(std::string("\x7E\x7E\x05\x01\x02\x00\x10HI\x7E", 10));
    EXPECT_TRUE(view.RunPostedUntil([&] { return log.Health().state == LogState::Recovered; }));
    view.RunPosted();
    view.Close();
    UninstallLogSink(&log);
    log.Close();
    const std::string text = TestFolder::Read(logPath);
    umount2(mnt.c_str(), MNT_DETACH);
    size_t losses = 0;
    for (size_t at = text.find(" bytes of log text lost: No space left on device @@@@@\r\n");
         at != std::string::npos; at = text.find(" bytes of log text lost", at + 1)) {
        ++losses;
    }
    EXPECT_EQ(losses, 1U) << text;
    EXPECT_NE(text.find("packet text: 'HI~'"), std::string::npos);
    ASSERT_EQ(view.boxes.size(), 1U);
    EXPECT_EQ(view.boxes[0].kind, BoxKind::Warning);
    EXPECT_EQ(Utf16ToUtf8(view.boxes[0].text).rfind("Writing the log file failed", 0), 0U);
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

#endif

} // namespace
