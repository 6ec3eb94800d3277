// The Win32 port reader's sequence of calls, through a scripted port (ScriptedPort.h says why);
// the opening and configuring of a real (pty-mapped) COM port is tested in ComPortTest.cpp.
#include "line/ComPortReader.h"
#include "line/StatusCode.h"
#include "line/Varum2.h"
#include "tests/support/LogText.h"
#include "tests/support/TextCapture.h"
#include "tests/windows/ScriptedPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

class CLossRecorder final : public CPortLossListener {
public:
    bool OnPortLost(int nError) override {
        std::lock_guard lock(m_mutex);
        lost.push_back(nError);
        return reopen;
    }
    void OnReopenFailed(int nError) override {
        std::lock_guard lock(m_mutex);
        reopenFailed.push_back(nError);
    }
    void OnPortBack(const std::string& path) override {
        std::lock_guard lock(m_mutex);
        back.push_back(path);
    }
    template <typename F> auto Read(F f) {
        std::lock_guard lock(m_mutex);
        return f(*this);
    }

    std::atomic<bool> reopen{true};
    std::vector<int> lost;
    std::vector<int> reopenFailed;
    std::vector<std::string> back;

private:
    std::mutex m_mutex;
};

class WinPortReader : public ::testing::Test {
protected:
    void SetUp() override { SetCommApi(reader, &port); }
    void TearDown() override { reader.Close(); }

    std::vector<uint8_t> Bytes() { return capture.receivedBytes(); }

    TextCapture capture;
    CScriptedPort port;
    CVarum2 reader; // closed before the port and the capture go
};

const std::vector<std::string> kOpenSequence = {
    "CreateFileW",     "GetCommState", "SetCommState", "GetCommTimeouts",
    "SetCommTimeouts", "PurgeComm",    "GetCommMask",  "SetCommMask"};

TEST_F(WinPortReader, OpensReadOnlyUnsharedAndSetsEveryLineThatCouldTransmitOff) {
    reader.m_nBaudRate = 9600;
    ASSERT_EQ(reader.Open(u"COM12"), 0);
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    auto calls = port.Calls();
    calls.resize(kOpenSequence.size());
    EXPECT_EQ(calls, kOpenSequence);
    // COM10 and above exist only in the device namespace.
    EXPECT_EQ(port.path, L"\\\\.\\COM12");
    EXPECT_EQ(reader.DevicePath(), u"\\\\.\\COM12");
    EXPECT_EQ(port.access, static_cast<DWORD>(GENERIC_READ));
    EXPECT_EQ(port.share, 0u);
    EXPECT_EQ(port.creation, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(port.flags, static_cast<DWORD>(FILE_FLAG_OVERLAPPED));

    const DCB& d = port.dcb;
    EXPECT_EQ(d.BaudRate, 9600u);
    EXPECT_EQ(d.ByteSize, 8);
    EXPECT_EQ(d.Parity, NOPARITY);
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_EQ(d.fBinary, 1u);
    EXPECT_EQ(d.fOutX, 0u);
    EXPECT_EQ(d.fInX, 0u);
    EXPECT_EQ(d.fOutxCtsFlow, 0u);
    EXPECT_EQ(d.fOutxDsrFlow, 0u);
    EXPECT_EQ(d.fTXContinueOnXoff, 1u); // as the line settings say; with fInX off it sends nothing
    EXPECT_EQ(d.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(d.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));

    // Reads return at once with what the driver holds.
    EXPECT_EQ(port.timeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(port.timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(port.timeouts.WriteTotalTimeoutConstant, 0u);
    EXPECT_EQ(port.purge, static_cast<DWORD>(PURGE_RXABORT | PURGE_RXCLEAR));
    EXPECT_EQ(port.mask, static_cast<DWORD>(EV_RXCHAR));

    reader.Close();
    calls = port.Calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"PurgeComm", "CloseHandle"}));
    EXPECT_FALSE(reader.IsOpen());
    EXPECT_FALSE(reader.HasThread());
}

TEST_F(WinPortReader, AFailedOpenGivesTheSystemsCodeAndLeavesNothingOpen) {
    struct Case {
        DWORD createError;
        DWORD setStateError;
        int32_t status;
        bool closesPort;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, 0, static_cast<int32_t>(0x80070002), false},
        {ERROR_ACCESS_DENIED, 0, static_cast<int32_t>(0x80070005), false},    // held elsewhere
        {0, ERROR_INVALID_PARAMETER, static_cast<int32_t>(0x80070057), true}, // settings refused
    };
    for (const Case& c : cases) {
        CScriptedPort scripted;
        scripted.createError = c.createError;
        scripted.setStateError = c.setStateError;
        SetCommApi(reader, &scripted);
        EXPECT_EQ(reader.Open(u"COM3"), c.status);
        EXPECT_EQ(scripted.Count("CloseHandle"), c.closesPort ? 1 : 0);
        EXPECT_EQ(scripted.Count("WaitCommEvent"), 0);
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_FALSE(reader.HasThread());
        EXPECT_EQ(reader.Counters(), ReaderCounters{});
        EXPECT_EQ(reader.DevicePath(), u"\\\\.\\COM3");
        SetCommApi(reader, nullptr);
    }
    // A name that would lead elsewhere in the device namespace is refused unopened.
    SetCommApi(reader, &port);
    EXPECT_EQ(reader.Open(u"COM3\\..\\C:"), StatusFromWin32(ERROR_INVALID_NAME));
    EXPECT_EQ(port.Count("CreateFileW"), 0);
}

TEST_F(WinPortReader, AWakeUpReadsTheBytesInOrderAndCountsOneWait) {
    ASSERT_EQ(reader.Open(u"COM3"), 0);
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    port.Deliver(EV_RXCHAR, "\x7E\x7E\x05");
    ASSERT_TRUE(PollUntil([&] { return reader.Counters().nWaitCount == 1; }));
    EXPECT_EQ(reader.Counters(), (ReaderCounters{3, 1}));
    EXPECT_EQ(Bytes(), (std::vector<uint8_t>{0x7E, 0x7E, 0x05}));

    // A wake-up without a received character counts nothing; one whose read finds nothing
    // counts a wait and no byte.
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    port.Deliver(EV_ERR, "");
    ASSERT_TRUE(PollUntil([&] { return port.Count("WaitCommEvent") == 3; }));
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    port.Deliver(EV_RXCHAR, "");
    ASSERT_TRUE(PollUntil([&] { return reader.Counters().nWaitCount == 2; }));
    EXPECT_EQ(reader.Counters(), (ReaderCounters{3, 2}));

    // Counted from 0 again after Close and Open.
    reader.Close();
    EXPECT_EQ(reader.Counters(), ReaderCounters{});
    ASSERT_EQ(reader.Open(u"COM3"), 0);
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    port.Deliver(EV_RXCHAR, "A");
    ASSERT_TRUE(PollUntil([&] { return reader.Counters().nWaitCount == 1; }));
    EXPECT_EQ(reader.Counters(), (ReaderCounters{1, 1}));
}

TEST_F(WinPortReader, CloseEndsAPendingWaitAndAFloodedPass) {
    ASSERT_EQ(reader.Open(u"COM3"), 0);
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    reader.Close();
    EXPECT_GE(port.Count("CancelIo"), 1); // the pending wait is ended before the port closes
    EXPECT_FALSE(reader.HasThread());
    EXPECT_TRUE(Bytes().empty());

    // A line that never runs dry keeps a pass going; the stop request still ends it.
    ASSERT_EQ(reader.Open(u"COM3"), 0);
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    port.flood = true;
    port.Deliver(EV_RXCHAR, "");
    ASSERT_TRUE(PollUntil([&] { return port.Count("ReadFile") > 3; }));
    reader.Close();
    EXPECT_FALSE(reader.HasThread());
}

TEST_F(WinPortReader, AFailedWaitOrReadIsALossThatIsWaitedOutAndOpenedAgain) {
    // How USB serial drivers end requests when the adapter is unplugged.
    struct Case {
        const char* how;
        DWORD error;
        bool atOnce; // WaitCommEvent itself fails, rather than its pending request
        bool onRead; // the read fails, after a wait that saw a character
    };
    const Case cases[] = {
        {"pending wait ends with access denied", ERROR_ACCESS_DENIED, false, false},
        {"pending wait ends with a general failure", ERROR_GEN_FAILURE, false, false},
        {"pending wait is aborted", ERROR_OPERATION_ABORTED, false, false},
        {"wait fails at once", ERROR_GEN_FAILURE, true, false},
        {"read fails", ERROR_ACCESS_DENIED, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        CScriptedPort scripted;
        CLossRecorder listener;
        SetCommApi(reader, &scripted);
        reader.SetLossListener(&listener);
        ASSERT_EQ(reader.Open(u"COM3"), 0);
        ASSERT_TRUE(PollUntil([&] { return scripted.WaitPending(); }));
        scripted.createError = ERROR_FILE_NOT_FOUND; // the adapter is away
        if (c.atOnce) {
            scripted.waitError = c.error;
            scripted.Deliver(EV_RXCHAR, "");
        } else if (c.onRead) {
            scripted.readError = c.error;
            scripted.Deliver(EV_RXCHAR, "");
        } else {
            scripted.Fail(c.error);
        }
        ASSERT_TRUE(
            PollUntil([&] { return listener.Read([](auto& l) { return l.lost.size(); }); }));
        EXPECT_EQ(listener.Read([](auto& l) { return l.lost; }),
                  std::vector<int>{static_cast<int>(c.error)});
        EXPECT_EQ(scripted.Count("CloseHandle"), 1); // closed at once

        // Tried again every half second, without a spin in between.
        ASSERT_TRUE(PollUntil(
            [&] { return listener.Read([](auto& l) { return l.reopenFailed.size(); }) >= 2; }));
        const int waitsWhileAway = scripted.Count("WaitCommEvent");
        const size_t failed = listener.Read([](auto& l) { return l.reopenFailed.size(); });
        ASSERT_TRUE(PollUntil(
            [&] { return listener.Read([](auto& l) { return l.reopenFailed.size(); }) > failed; }));
        EXPECT_EQ(scripted.Count("WaitCommEvent"), waitsWhileAway);
        // One open a try: the first one, and one for each failure (and one under way, maybe).
        const auto tries = listener.Read([](auto& l) { return l.reopenFailed.size(); });
        EXPECT_LE(static_cast<size_t>(scripted.Count("CreateFileW")), tries + 2);
        EXPECT_EQ(listener.Read([](auto& l) { return l.reopenFailed.front(); }),
                  static_cast<int>(ERROR_FILE_NOT_FOUND));

        // Plugged in again: opened and set up as at first, and read from.
        scripted.waitError = 0;
        scripted.readError = 0;
        scripted.createError = 0;
        ASSERT_TRUE(
            PollUntil([&] { return listener.Read([](auto& l) { return l.back.size(); }); }));
        EXPECT_EQ(listener.Read([](auto& l) { return l.back; }),
                  std::vector<std::string>{"\\\\.\\COM3"});
        EXPECT_EQ(scripted.Count("SetCommMask"), 2);
        ASSERT_TRUE(PollUntil([&] { return scripted.WaitPending(); }));
        const int64_t before = reader.Counters().nBytesReceived;
        scripted.Deliver(EV_RXCHAR, "B");
        ASSERT_TRUE(PollUntil([&] { return reader.Counters().nBytesReceived == before + 1; }));

        reader.Close();
        reader.SetLossListener(nullptr);
        SetCommApi(reader, &port);
    }
}

TEST_F(WinPortReader, WithoutAListenerALostPortStaysClosedAndCloseStillReturns) {
    ASSERT_EQ(reader.Open(u"COM3"), 0);
    ASSERT_TRUE(PollUntil([&] { return port.WaitPending(); }));
    port.Fail(ERROR_GEN_FAILURE);
    ASSERT_TRUE(PollUntil([&] { return port.Count("CloseHandle") == 1; }));
    // Lost later than this one, a reader with a listener tries its port twice; meanwhile this
    // one opens nothing.
    CScriptedPort otherPort;
    CLossRecorder listener;
    CVarum2 other;
    SetCommApi(other, &otherPort);
    other.SetLossListener(&listener);
    ASSERT_EQ(other.Open(u"COM4"), 0);
    ASSERT_TRUE(PollUntil([&] { return otherPort.WaitPending(); }));
    otherPort.createError = ERROR_FILE_NOT_FOUND;
    otherPort.Fail(ERROR_GEN_FAILURE);
    ASSERT_TRUE(PollUntil(
        [&] { return listener.Read([](auto& l) { return l.reopenFailed.size(); }) >= 2; }));
    other.Close();
    EXPECT_EQ(port.Count("CreateFileW"), 1);
    EXPECT_EQ(port.Count("WaitCommEvent"), 1);
    reader.Close();
    EXPECT_FALSE(reader.HasThread());
}

} // namespace
