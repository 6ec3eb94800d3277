// The monitor dialog's behaviour on a fake view: the first display, Start on a good and a bad
// port, the refresh, IDOK, and closing while monitoring.
#include "FakeView.h"
#include "LogCapture.h"
#include "MemoryStore.h"

#include "app/AppInfo.h"
#include "line/WideText.h"
#include "res/resource.h"
#include "ui/Settings.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include "tests/support/Files.h"
#include "tests/support/FixedClock.h"
#include "tests/support/LogText.h"
#include "tests/support/Pty.h"

#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

// The packet 7E 7E 05 01 02 00 10 48 49 7E.
const std::string kPacket("\x7E\x7E\x05\x01\x02\x00\x10\x48\x49\x7E", 10);

class DialogTest : public testing::Test {
protected:
    DialogTest() {
        store.values[std::u16string(kSettingSpeed)] = 9600;
        dlg.SetPortSource([this] { return ports; });
        dlg.SetAliasFolder("no/such/by-id/folder");
        dlg.SetLogPath(u"/var/log/board/monitor.txt");
    }

    // The controls that Start and Stop change.
    void ExpectIdle() const {
        EXPECT_EQ(dlg.m_bRunning, 0);
        EXPECT_EQ(view.texts.at(IDC_START), u"Start");
        EXPECT_TRUE(view.enabled.at(IDC_PORT));
        EXPECT_TRUE(view.enabled.at(IDC_SPEED));
        EXPECT_TRUE(view.timers.empty());
        EXPECT_EQ(view.nWaitCursor, 0);
    }

    LogCapture log;
    std::vector<std::u16string> ports = {u"ttyVARUM404", u"ttyVARUM405"};
    CMemoryStore store;
    CVarum2TestDlg dlg{store};
    CFakeView view{dlg};
};

TEST_F(DialogTest, FirstDisplayShowsVersionLogPathAndRefreshedFields) {
    EXPECT_EQ(dlg.m_strVersion, u"Version 1.0");
    view.Show();
    const std::map<int, std::u16string> expected = {
        {IDC_VERSION, u"Version 1, 0, 0, 0"},
        {IDC_LOG_FILE, u"/var/log/board/monitor.txt"},
        {IDC_RECEIVED, u"0"},
        {IDC_WAIT_COUNT, u"0"},
        {IDC_PERIOD, u"0"},
        {IDC_BREAK_TIME, u"00:00:00.00"},
        {IDC_MAIN_TIME, u"00:00:00.00"},
    };
    for (const auto& [id, text] : expected) {
        EXPECT_EQ(view.texts[id], text) << id;
    }
    EXPECT_EQ(view.lists[IDC_PORT].size(), 2U);
    EXPECT_EQ(view.lists[IDC_SPEED].size(), 15U);
    EXPECT_EQ(view.caption, u"Varum2 Test");
    EXPECT_TRUE(view.boxes.empty());
}

// A port that cannot be opened: the system's reason and our line, in an error box and in the
// log's ????? line; nothing else changes. With no port selected, the name is empty.
TEST_F(DialogTest, FailedStartShowsTheSystemTextAndStaysIdle) {
    view.Show();
    const struct {
        const char* what;
        int index;
        std::u16string line;
    } cases[] = {
        {"missing port", 0, u"Failed to start monitoring of port ttyVARUM404 with speed 9600"},
        {"no port selected", -1, u"Failed to start monitoring of port  with speed 9600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        view.boxes.clear();
        view.SetCurSel(IDC_PORT, c.index);
        view.Click(IDC_START);
        ASSERT_EQ(view.boxes.size(), 1U);
        const CFakeView::Box& box = view.boxes[0];
        EXPECT_EQ(box.kind, BoxKind::Error);
        EXPECT_FALSE(box.bWaitCursor) << "the box shows the normal cursor";
        // The system's text, then an empty line, then ours.
        ASSERT_GT(box.text.size(), c.line.size() + 2);
        EXPECT_EQ(box.text.substr(box.text.size() - c.line.size()), c.line);
        EXPECT_EQ(box.text.substr(box.text.size() - c.line.size() - 2, 2), u"\n\n");
        ExpectIdle();
        EXPECT_NE(log.Text().find("????? "), std::string::npos);
        EXPECT_NE(log.Text().find(Utf16ToUtf8(box.text) + "\n"), std::string::npos) << log.Text();
    }
    EXPECT_EQ(log.Text().find("+++++"), std::string::npos);
}

TEST_F(DialogTest, OkTransfersFromTheControlsAndEndsTheDialog) {
    view.Show();
    view.texts[IDC_LOG_FILE] = u"/tmp/shown.txt";
    dlg.OnOK();
    EXPECT_EQ(view.result, IDOK);
    EXPECT_EQ(dlg.m_strLogFile, u"/tmp/shown.txt");
    EXPECT_EQ(std::get<int32_t>(store.values.at(std::u16string(kSettingSpeed))), 9600);
}

#ifndef _WIN32

// Start on a real port: relabelled and locked, the 500 ms refresh shows the counts; Stop unlocks
// and keeps the last texts; closing while monitoring stops first, with the closed line.
TEST_F(DialogTest, StartRefreshStopAndCloseWhileMonitoring) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ports = {Utf8ToUtf16(pty.portName())};
    view.Show();
    view.Click(IDC_START);
    EXPECT_EQ(dlg.m_bRunning, 1);
    EXPECT_EQ(view.texts[IDC_START], u"Stop");
    EXPECT_FALSE(view.enabled[IDC_PORT]);
    EXPECT_FALSE(view.enabled[IDC_SPEED]);
    ASSERT_EQ(view.timers.size(), 1U);
    EXPECT_EQ(view.timers.begin()->second, 500);
    EXPECT_EQ(view.nWaitCursor, 0);
    EXPECT_TRUE(view.boxes.empty());

    pty.send(kPacket);
    EXPECT_TRUE(view.RunPostedUntil([&] {
        view.Tick();
        return view.texts[IDC_RECEIVED] == u"10";
    }));
    EXPECT_NE(view.texts[IDC_WAIT_COUNT], u"0");
    EXPECT_EQ(view.texts[IDC_PERIOD], u"0");
    EXPECT_EQ(view.texts[IDC_BREAK_TIME], u"00:00:00.00");

    view.Click(IDC_START);
    ExpectIdle();
    EXPECT_EQ(view.texts[IDC_RECEIVED], u"10") << "the last refresh stays";

    view.Click(IDC_START);
    EXPECT_EQ(dlg.m_bRunning, 1);
    view.Close();
    EXPECT_EQ(view.result, IDCANCEL);
    EXPECT_EQ(dlg.m_bRunning, 0);
    const std::string text = log.Text();
    const size_t opened = text.rfind("port opened, speed 9600 +++++");
    const size_t closed = text.rfind("port closed (speed 9600)-----");
    EXPECT_NE(opened, std::string::npos);
    EXPECT_NE(closed, std::string::npos);
    EXPECT_LT(opened, closed);
    EXPECT_EQ(std::get<std::u16string>(store.values.at(std::u16string(kSettingPort))),
              Utf8ToUtf16(pty.portName()));
    EXPECT_TRUE(pty.drainTransmitted().empty());
}

// While it monitors, the desktop program serves the run's packets on a tap in the user's runtime
// folder, which only the user may read: the pcap header, then a record per packet; Stop ends the
// stream and removes the socket.
TEST_F(DialogTest, WhileMonitoringTheProgramServesATapForItsUserOnly) {
    TestPty pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir runtime;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved != nullptr ? saved : "";
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ports = {Utf8ToUtf16(pty.portName())};
    view.Show();
    view.Click(IDC_START);
    ASSERT_EQ(dlg.m_bRunning, 1);
    std::string name = pty.portName();
    std::replace(name.begin(), name.end(), '/', '-');
    const std::string path = runtime.file("varum2mon/" + name + ".tap");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(runtime.file("varum2mon").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const int reader = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(reader, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    std::string got;
    const auto take = [&] {
        char chunk[4096];
        pollfd p{reader, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(reader, chunk, sizeof chunk);
            if (n <= 0) {
                return true;
            }
            got.append(chunk, static_cast<size_t>(n));
        }
        return false;
    };
    ASSERT_TRUE(PollUntil([&] { return !take() && got.size() >= 24; }));
    pty.send(kPacket);
    // The header, then the packet's record: its 16-byte header, the 4-byte packet header, the
    // bytes.
    EXPECT_TRUE(PollUntil([&] { return !take() && got.size() == 24 + 16 + 4 + kPacket.size(); }));
    EXPECT_TRUE(got.ends_with(kPacket));
    view.Click(IDC_START);
    ExpectIdle();
    EXPECT_TRUE(PollUntil(take)) << "the stream ends with the run";
    EXPECT_EQ(got.size(), 24 + 16 + 4 + kPacket.size());
    EXPECT_FALSE(std::filesystem::exists(path));
    close(reader);
    view.Close();
    if (saved != nullptr) {
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

#endif

} // namespace
