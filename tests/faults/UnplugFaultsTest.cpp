// The adapter is unplugged under a running varum2mon and plugged in again: the real program on a
// pty behind a link that outlives it (tests/support/ReplugPort.h), its log file and its standard
// error read back.
#include "tests/support/ChildProcess.h"
#include "tests/support/Cpu.h"
#include "tests/support/Files.h"
#include "tests/support/LogText.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ReplugPort.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The system's texts in the expected results are the untranslated ones.
ChildOptions English() {
    ChildOptions options;
    options.env = {{"LC_ALL", "C.UTF-8"}};
    return options;
}

// Where the patterns match text, one after the other; "" when they all do, in that order.
std::string PatternsMissingInOrder(const std::string& text,
                                   const std::vector<std::string>& patterns) {
    auto at = text.cbegin();
    for (const std::string& pattern : patterns) {
        std::smatch m;
        if (!std::regex_search(at, text.cend(), m, std::regex(pattern))) {
            return "missing, or out of order: " + pattern + "\nin:\n" + text;
        }
        at = m[0].second;
    }
    return {};
}

class UnplugFaults : public testing::Test {
protected:
    // varum2mon on the port, its opened line in the log, kHead on the line and in the log.
    std::unique_ptr<ChildProcess> StartOnHead(std::vector<std::string> options = {}) {
        EXPECT_TRUE(port.ok());
        options.insert(options.end(), {"--speed", "9600", "--log", log.string(), port.portName()});
        auto mon = std::make_unique<ChildProcess>(dir.path(), "mon", options, English());
        EXPECT_TRUE(PollUntil([&] { return FileContains(log, "port opened"); })) << mon->err();
        port.pty().send(kHead);
        EXPECT_TRUE(PollUntil([&] { return FileContains(log, "Received byte: 0x02"); }));
        return mon;
    }
    std::string Time() const { return R"(\d\d:\d\d:\d\d\.\d{3})"; }
    std::string Name() const { return port.portName(); }
    std::string LostLine() const {
        return "\r\n##### " + Time() + " " + Name() + " port lost: Input/output error #####\r\n";
    }
    std::string OpenedLine() const {
        return "\r\n\\+{5} " + Time() + " " + Name() + " port opened, speed 9600 \\+{5}\r\n";
    }
    std::string ClosedLine() const {
        return "\r\n----- " + Time() + " " + Name() + R"( port closed \(speed 9600\)-----\r\n)";
    }
    std::string ExitBanner() const { return "\r\n_____ [^\r\n]* exit _____\r\n$"; }

    ScratchDir dir;
    fs::path log = dir.path() / "log.txt";
    ReplugPort port;
};

TEST_F(UnplugFaults, SaysSoAndCarriesOnWhenThePortIsBack) {
    auto mon = StartOnHead();
    port.unplug();
    const std::string lostMessage =
        "varum2mon: port " + Name() + " lost: Input/output error; waiting for it to come back\n";
    ASSERT_TRUE(PollUntil([&] { return mon->err() == lostMessage; })) << mon->err();
    EXPECT_TRUE(PollUntil([&] {
        return std::regex_search(ReadWhole(log), std::regex(LostLine()));
    })) << ReadWhole(log);

    // Lost: the port is tried again only half a second after the loss, so it is back no sooner;
    // a loop that spun meanwhile would burn about as much CPU as that time.
    const double before = ProcessCpuSeconds(mon->pid());
    EXPECT_EQ(CountOf(ReadWhole(log), "port opened"), 1U);
    ASSERT_TRUE(port.replug());
    ASSERT_TRUE(PollUntil([&] { return CountOf(ReadWhole(log), "port opened") == 2; }));
    EXPECT_LT(ProcessCpuSeconds(mon->pid()) - before, 0.1) << "varum2mon spins while lost";
    port.pty().send(kTail + kPacket);
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, "packet text: 'OK~'"); }));
    EXPECT_EQ(mon->stop(SIGINT), 0);
    EXPECT_TRUE(port.pty().drainTransmitted().empty()) << "the reopened port transmitted";

    EXPECT_EQ(mon->err(), lostMessage + "varum2mon: port " + Name() + " back, monitoring again\n");
    const std::string text = ReadWhole(log);
    EXPECT_EQ(
        PatternsMissingInOrder(text, {OpenedLine(), "Received byte: 0x02\r\n", LostLine(),
                                      OpenedLine(), "Received byte: 0x00\r\n",
                                      "\tpacket text: 'OK~'\r\n", ClosedLine() + ExitBanner()}),
        "");
    EXPECT_EQ(CountOf(text, "Received byte: "), kHead.size() + kTail.size() + kPacket.size());
    // The cut packet's end did not complete it: the one report is the whole packet's.
    EXPECT_EQ(CountOf(text, "Data block received"), 1U);
}

TEST_F(UnplugFaults, EndingWhileThePortIsLostIsFastAndLogsTheClosedLine) {
    auto mon = StartOnHead();
    port.unplug();
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, "port lost"); }));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(mon->stop(SIGTERM), 0);
    // It ends at once; the bound leaves room for a loaded machine and the 10 ms polls here.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(PatternsMissingInOrder(ReadWhole(log), {LostLine(), ClosedLine() + ExitBanner()}),
              "");
}

TEST_F(UnplugFaults, WithoutReconnectingALostPortEndsTheProgramWithStatusOne) {
    auto mon = StartOnHead({"--no-reconnect"});
    port.unplug();
    EXPECT_EQ(mon->wait(), 1);
    EXPECT_EQ(mon->err(), "varum2mon: port " + Name() + " lost: Input/output error\n");
    EXPECT_EQ(PatternsMissingInOrder(ReadWhole(log), {"Received byte: 0x02\r\n", LostLine(),
                                                      ClosedLine() + ExitBanner()}),
              "");
}

TEST_F(UnplugFaults, APortNotYetOpenToTheUserIsTriedQuietlyForAFewSecondsThenSaid) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run varum2mon as another user";
    }
    // varum2mon runs as nobody, on a port that nobody may open; after the replug the new node is
    // root's for a while, as a fresh node is until udev gives it its group.
    std::string whyNot;
    const auto user = Nobody(&whyNot);
    if (!user) {
        GTEST_SKIP() << whyNot;
    }
    ChildOptions nobody = English();
    nobody.uid = user->uid;
    nobody.gid = user->gid;
    ASSERT_EQ(chmod(port.folder().c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(chown(port.pty().path().c_str(), user->uid, user->gid), 0);
    ChildProcess mon(dir.path(), "mon", {"--speed", "9600", "--log", log.string(), port.portName()},
                     nobody);
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, "port opened"); })) << mon.err();

    port.unplug();
    ASSERT_TRUE(PollUntil([&] { return FileContains(log, "port lost"); }));
    ASSERT_TRUE(port.replug(false));
    ASSERT_EQ(chmod(port.pty().path().c_str(), 0600), 0);
    port.pointLink("port");
    const auto replugged = std::chrono::steady_clock::now();
    const std::string denied =
        "varum2mon: port " + Name() + " cannot be reopened: Permission denied; still trying\n";
    // Tried every half second, all denied, and said only once the first few seconds are over.
    ASSERT_TRUE(PollUntil([&] { return CountOf(mon.err(), "cannot be reopened") != 0; }))
        << mon.err();
    EXPECT_GE(std::chrono::steady_clock::now() - replugged, 4500ms);
    EXPECT_EQ(CountOf(mon.err(), "cannot be reopened"), 1U) << mon.err();
    EXPECT_EQ(CountOf(mon.err(), denied), 1U) << mon.err();

    ASSERT_EQ(chown(port.pty().path().c_str(), user->uid, user->gid), 0);
    ASSERT_TRUE(PollUntil([&] { return CountOf(mon.err(), " back, monitoring again") == 1; }));
    EXPECT_EQ(mon.stop(SIGINT), 0);
    const std::string text = ReadWhole(log);
    EXPECT_EQ(
        PatternsMissingInOrder(text, {LostLine(),
                                      "\r\n\\^{5} " + Time() + " " + Name() +
                                          " port cannot be reopened: Permission denied; still "
                                          "trying\r\n",
                                      OpenedLine(), ClosedLine() + ExitBanner()}),
        "");
    EXPECT_EQ(CountOf(text, "^^^^^"), 1U);
    EXPECT_EQ(CountOf(text, "?????"), 0U);
}

} // namespace
