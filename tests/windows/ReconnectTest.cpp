// A lost COM port and the session's log on Windows, through a scripted port (ScriptedPort.h says
// why): what of a failed reopen is said, the port's handle as the owner's thread sees it, and a
// port that fails each time it is opened.
#include "app/MonitorSession.h"
#include "app/MonitorText.h"
#include "line/ComPortReader.h"
#include "line/Varum2.h"
#include "line/WideText.h"
#include "tests/support/FixedClock.h"
#include "tests/support/LogText.h"
#include "tests/support/TextCapture.h"
#include "tests/windows/ScriptedPort.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class WinReconnect : public testing::Test {
protected:
    WinReconnect() { SetCommApi(reader, &port); }

    LineStatus Line() { return session.GetLineStatus(); }
    // Waits until the lost port has been tried n more times.
    bool WaitForTries(int64_t n) {
        const int64_t from = Line().nReopenTries;
        return PollUntil([&] { return Line().nReopenTries >= from + n; });
    }
    std::string Log() { return Utf16ToUtf8(capture.joined()); }
    static std::string LostLine(DWORD error) {
        return "\n##### 12:34:56.789 COM3 port lost: " +
               Utf16ToUtf8(GetErrnoText(static_cast<int>(error))) + " #####\n";
    }
    static std::string OpenedLine() {
        return "\n+++++ 12:34:56.789 COM3 port opened, speed 9600 +++++\n";
    }

    FixedClock clock;
    TextCapture capture;
    CScriptedPort port;
    CVarum2 reader;
    CMonitorSession session{reader};
};

TEST_F(WinReconnect, AFailedReopenIsSaidOnceUnlessTheAdapterIsAway) {
    // Win32 error numbers, not errno values: access denied (5) is EIO's number, an invalid
    // handle (6) ENXIO's.
    struct Case {
        DWORD error;
        bool said;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, false}, // unplugged
        {ERROR_ACCESS_DENIED, true},   // back, but another program holds it
        {ERROR_INVALID_HANDLE, true},
        {ERROR_GEN_FAILURE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        capture.clear();
        port.createError = 0;
        ASSERT_EQ(session.Start(u"COM3", 9600), u"");
        ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
        port.createError = c.error;
        port.Fail(ERROR_OPERATION_ABORTED);
        ASSERT_TRUE(PollUntil([&] { return Line().bLost; }));
        ASSERT_TRUE(WaitForTries(3));
        EXPECT_EQ(Line().nReopenFailures, c.said ? 1 : 0);
        const std::string line = "\n^^^^^ 12:34:56.789 COM3 port cannot be reopened: " +
                                 Utf16ToUtf8(GetErrnoText(static_cast<int>(c.error))) +
                                 "; still trying\n";
        EXPECT_EQ(CountOf(Log(), line), c.said ? 1U : 0U) << Log();
        EXPECT_EQ(CountOf(Log(), "cannot be reopened"), c.said ? 1U : 0U) << Log();
        if (c.said) {
            EXPECT_EQ(Line().nReopenError, static_cast<int>(c.error));
        }

        port.createError = 0;
        ASSERT_TRUE(PollUntil([&] { return Line().nReturns == 1; }));
        EXPECT_EQ(MissingInOrder(Log(), {LostLine(ERROR_OPERATION_ABORTED), OpenedLine()}), "");
        session.Stop();
    }
}

TEST_F(WinReconnect, TheOwnersThreadNeverSeesAClosedHandleUnderTheLock) {
    // What the status refresh does on the owner's thread, done by the port's CloseHandle.
    std::mutex seenMutex;
    std::vector<int> seen; // ReadLineErrors: ENOTTY while the handle is there, EBADF when not
    port.onClose = [&] {
        std::lock_guard stats(reader.m_csStats);
        LineErrorCounts counts;
        const int result = reader.ReadLineErrors(&counts);
        std::lock_guard lock(seenMutex);
        seen.push_back(result);
    };
    ASSERT_EQ(session.Start(u"COM3", 9600), u"");
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    port.createError = ERROR_FILE_NOT_FOUND;
    port.Fail(ERROR_GEN_FAILURE); // closed by the reader thread
    ASSERT_TRUE(PollUntil([&] { return port.Count("CloseHandle") == 1; }));
    port.createError = 0;
    ASSERT_TRUE(PollUntil([&] { return Line().nReturns == 1; }));
    session.Stop(); // closed by the owner's thread
    std::lock_guard lock(seenMutex);
    EXPECT_EQ(seen, (std::vector<int>{EBADF, EBADF}));
}

TEST_F(WinReconnect, APortThatFailsEachTimeItIsOpenedIsToldOnceThenTriedQuietlyUntilItReads) {
    // Every wait fails at once, as Wine's do on a pty, and a bad driver's could.
    port.waitError = ERROR_OPERATION_ABORTED;
    ASSERT_EQ(session.Start(u"COM3", 9600), u"");
    ASSERT_TRUE(PollUntil([&] { return Line().nFailsAtOnce == 1; }));
    const std::string told = "\n^^^^^ 12:34:56.789 COM3 port fails each time it is opened: " +
                             Utf16ToUtf8(GetErrnoText(ERROR_OPERATION_ABORTED)) +
                             "; still trying, every 5 s\n";
    const std::string lost = LostLine(ERROR_OPERATION_ABORTED);
    // Three rounds of an opened and a lost line, then the notice.
    EXPECT_EQ(
        MissingInOrder(Log(), {OpenedLine(), lost, OpenedLine(), lost, OpenedLine(), lost, told}),
        "");
    EXPECT_EQ(CountOf(Log(), lost), 3U);
    EXPECT_EQ(CountOf(Log(), OpenedLine()), 3U);
    EXPECT_TRUE(Log().ends_with(told)) << Log();
    EXPECT_EQ(Line().nFailsAtOnceError, static_cast<int>(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(Line().bLost);
    const std::string toldLog = Log();

    // A quiet round at the slower pace: opened, lost again at once, nothing said.
    const size_t opens = port.OpenTimes().size();
    ASSERT_TRUE(PollUntil([&] { return port.OpenTimes().size() > opens; }));
    const auto times = port.OpenTimes();
    EXPECT_GE(times[opens] - times[opens - 1], 4900ms);
    ASSERT_TRUE(
        PollUntil([&] { return port.Count("WaitCommEvent") >= static_cast<int>(opens) + 1; }));

    // The driver works again: the next quiet try waits, and its first byte brings the port back.
    port.waitError = 0;
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    EXPECT_EQ(Log(), toldLog);
    port.Deliver(EV_RXCHAR, "A");
    ASSERT_TRUE(PollUntil([&] { return capture.receivedBytes().size() == 1; }));
    EXPECT_EQ(Log(), toldLog + OpenedLine() + "Received byte: 0x41\tA\n");
    EXPECT_FALSE(Line().bLost);
    EXPECT_EQ(Line().nReturns, 3); // two opened again before the notice, and this one
}

TEST_F(WinReconnect, LossesOfAPortThatReadIsNotTakenForOneThatFailsEachTime) {
    ASSERT_EQ(session.Start(u"COM3", 9600), u"");
    for (int round = 1; round <= 4; ++round) {
        ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
        port.Deliver(EV_RXCHAR, "A");
        ASSERT_TRUE(PollUntil(
            [&] { return capture.receivedBytes().size() == static_cast<size_t>(round); }));
        ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
        port.Fail(ERROR_OPERATION_ABORTED); // lost at once, but after a byte
        ASSERT_TRUE(PollUntil([&] { return Line().nReturns == round; }));
    }
    EXPECT_EQ(Line().nFailsAtOnce, 0);
    EXPECT_EQ(CountOf(Log(), "^^^^^"), 0U);
}

} // namespace
