// The dialog when its port goes away and comes back, on a fake view: a pty behind a link that
// outlives it as the port (tests/support/ReplugPort.h), the log read back. The caption names the
// lost port while it is gone; monitoring goes on when it is back; Stop while it is lost is fast.
#include "FakeView.h"
#include "LogCapture.h"
#include "MemoryStore.h"

#include "line/WideText.h"
#include "res/resource.h"
#include "tests/support/Cpu.h"
#include "tests/support/FixedClock.h"
#include "tests/support/LogText.h"
#include "tests/support/ReplugPort.h"
#include "ui/Settings.h"

#include <chrono>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class UnplugTest : public testing::Test {
protected:
    UnplugTest() {
        store.values[std::u16string(kSettingSpeed)] = 9600;
        dlg.SetPortSource([this] { return std::vector<std::u16string>{Port()}; });
        dlg.SetAliasFolder("no/such/by-id/folder");
    }

    std::u16string Port() const { return Utf8ToUtf16(port.portName()); }
    std::u16string LostCaption() const { return u"Varum2 Test: " + Port() + u" lost, waiting"; }
    std::string Line(const char* mark, const std::string& what) const {
        return std::string("\n") + mark + " 07:08:09.010 " + port.portName() + " " + what + "\n";
    }
    // Started, with kHead received.
    void StartOnHead() {
        view.Show();
        view.Click(IDC_START);
        ASSERT_EQ(dlg.m_bRunning, 1);
        port.pty().send(kHead);
        ASSERT_TRUE(
            view.RunPostedUntil([&] { return dlg.m_session.Snapshot().nBytesReceived == 5; }));
    }

    FixedClock clock{FixedClock::kMorning};
    LogCapture log;
    ReplugPort port;
    CMemoryStore store;
    CVarum2TestDlg dlg{store};
    CFakeView view{dlg};
};

TEST_F(UnplugTest, TheCaptionSaysSoWhileThePortIsLostAndMonitoringGoesOnWhenItIsBack) {
    ASSERT_TRUE(port.ok());
    StartOnHead();
    port.unplug();
    EXPECT_TRUE(view.RunPostedUntil([&] { return view.caption == LostCaption(); }));
    EXPECT_EQ(view.texts[IDC_START], u"Stop");
    EXPECT_FALSE(view.enabled[IDC_PORT]);

    // Lost: two tries of the port, half a second apart; a loop that spun would burn about as much
    // CPU as the time that takes.
    const double before = ProcessCpuSeconds();
    const int64_t tries = dlg.m_session.GetLineStatus().nReopenTries;
    EXPECT_TRUE(view.RunPostedUntil(
        [&] { return dlg.m_session.GetLineStatus().nReopenTries >= tries + 2; }));
    EXPECT_LT(ProcessCpuSeconds() - before, 0.1) << "the reader spins while the port is lost";

    ASSERT_TRUE(port.replug());
    EXPECT_TRUE(view.RunPostedUntil([&] { return view.caption == u"Varum2 Test"; }));
    port.pty().send(kTail + kPacket);
    EXPECT_TRUE(view.RunPostedUntil([&] {
        view.Tick();
        return view.texts[IDC_RECEIVED] == u"20";
    }));
    EXPECT_TRUE(port.pty().drainTransmitted().empty()) << "the reopened port transmitted";
    view.Close();

    const std::string text = log.Text();
    EXPECT_EQ(MissingInOrder(
                  text, {Line("+++++", "port opened, speed 9600 +++++"), "Received byte: 0x02\n",
                         Line("#####", "port lost: Input/output error #####"),
                         Line("+++++", "port opened, speed 9600 +++++"), "Received byte: 0x00\n",
                         "\tpacket text: 'OK~'\n", Line("-----", "port closed (speed 9600)-----")}),
              "");
    EXPECT_EQ(CountOf(text, "Received byte: "), 20U);
    // The cut packet's end did not complete it: the one report is the whole packet's.
    EXPECT_EQ(CountOf(text, "Data block received"), 1U);
}

TEST_F(UnplugTest, StopWhileThePortIsLostIsFastAndLogsTheClosedLine) {
    ASSERT_TRUE(port.ok());
    StartOnHead();
    port.unplug();
    ASSERT_TRUE(view.RunPostedUntil([&] { return view.caption == LostCaption(); }));
    const auto before = std::chrono::steady_clock::now();
    view.Click(IDC_START);
    // It returns at once; a bound well above that leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
    EXPECT_EQ(view.texts[IDC_START], u"Start");
    EXPECT_EQ(view.caption, u"Varum2 Test");
    EXPECT_TRUE(view.enabled[IDC_PORT]);
    view.Close();
    const std::string text = log.Text();
    EXPECT_EQ(MissingInOrder(text, {Line("#####", "port lost: Input/output error #####"),
                                    Line("-----", "port closed (speed 9600)-----")}),
              "");
    EXPECT_EQ(CountOf(text, "port closed"), 1U);
}

} // namespace
