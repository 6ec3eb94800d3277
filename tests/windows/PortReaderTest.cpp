// The Win32 port reader's sequence of calls, through a scripted port.
//
// The live wait (WaitCommEvent, then the overlapped reads) cannot be run faithfully on a real
// port here: under Wine a COM port is a pty, and Wine's WaitCommEvent polls TIOCMGET, which a
// pty does not support, so every wait ends at once with ERROR_OPERATION_ABORTED. The reader is
// therefore driven here through its CCommApi seam by a port whose results the test scripts; the
// opening and configuring of a real (pty-mapped) COM port is tested in ComPortTest.cpp.
#include "line/ComPortReader.h"
#include "line/CommApi.h"
#include "line/StatusCode.h"
#include "line/Varum2.h"
#include "tests/support/LogText.h"
#include "tests/support/TextCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

HANDLE const kPortHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x5150));

// A port whose every result the test decides. Waits stay pending until the test completes them
// with Deliver or Fail; reads return at once with what the test queued.
class CScriptedPort final : public CCommApi {
public:
    // The names of the calls so far, in order.
    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    int Count(const std::string& name) {
        const auto calls = Calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }
    // Bytes that arrive, and the wait that they complete.
    void Deliver(DWORD eventMask, const std::string& bytes) {
        std::lock_guard lock(m_mutex);
        m_input += bytes;
        CompleteLocked(eventMask, 0);
    }
    // The pending wait fails with error, as a driver ends it after an unplug.
    void Fail(DWORD error) {
        std::lock_guard lock(m_mutex);
        CompleteLocked(0, error);
    }
    bool WaitPending() {
        std::lock_guard lock(m_mutex);
        return m_pWaitOv != nullptr;
    }

    DWORD createError = 0;   // CreateFileW fails with it
    DWORD setStateError = 0; // SetCommState fails with it
    DWORD readError = 0;     // ReadFile fails with it
    DWORD waitError = 0;     // WaitCommEvent fails at once with it
    bool flood = false;      // every read fills its buffer

    // What the reader asked for.
    std::wstring path;
    DWORD access = 0, share = 0, creation = 0, flags = 0;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    DWORD purge = 0, mask = 0;

    HANDLE CreateFileW(const wchar_t* p, DWORD a, DWORD s, DWORD c, DWORD f) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("CreateFileW");
        path = p, access = a, share = s, creation = c, flags = f;
        if (createError != 0) {
            SetLastError(createError);
            return INVALID_HANDLE_VALUE;
        }
        return kPortHandle;
    }
    BOOL GetCommState(HANDLE, DCB* pDcb) override {
        Note("GetCommState");
        // What a driver may hold from an earlier program: handshake and XON/XOFF on, DTR and
        // RTS raised, transmission held after an XOFF.
        *pDcb = DCB{};
        pDcb->DCBlength = sizeof(DCB);
        pDcb->BaudRate = 19200;
        pDcb->fOutX = pDcb->fInX = pDcb->fOutxCtsFlow = pDcb->fOutxDsrFlow = 1;
        pDcb->fTXContinueOnXoff = 0;
        pDcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
        pDcb->fRtsControl = RTS_CONTROL_TOGGLE;
        return TRUE;
    }
    BOOL SetCommState(HANDLE, DCB* pDcb) override {
        Note("SetCommState");
        dcb = *pDcb;
        return Result(setStateError);
    }
    BOOL GetCommTimeouts(HANDLE, COMMTIMEOUTS* p) override {
        Note("GetCommTimeouts");
        *p = COMMTIMEOUTS{1, 2, 3, 4, 5};
        return TRUE;
    }
    BOOL SetCommTimeouts(HANDLE, COMMTIMEOUTS* p) override {
        Note("SetCommTimeouts");
        timeouts = *p;
        return TRUE;
    }
    BOOL PurgeComm(HANDLE, DWORD f) override {
        Note("PurgeComm");
        purge = f;
        return TRUE;
    }
    BOOL GetCommMask(HANDLE, DWORD* p) override {
        Note("GetCommMask");
        *p = 0;
        return TRUE;
    }
    BOOL SetCommMask(HANDLE, DWORD m) override {
        Note("SetCommMask");
        mask = m;
        return TRUE;
    }
    BOOL WaitCommEvent(HANDLE, DWORD* pMask, OVERLAPPED* pOv) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("WaitCommEvent");
        if (waitError != 0) {
            SetLastError(waitError);
            return FALSE;
        }
        m_pWaitOv = pOv;
        m_pMask = pMask;
        m_nWaitResult = 0;
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    BOOL ReadFile(HANDLE, void* buffer, DWORD size, DWORD* pRead, OVERLAPPED*) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("ReadFile");
        if (readError != 0) {
            SetLastError(readError);
            return FALSE;
        }
        if (flood) {
            std::memset(buffer, 'x', size);
            *pRead = size;
            return TRUE;
        }
        const size_t n = std::min<size_t>(size, m_input.size());
        std::memcpy(buffer, m_input.data(), n);
        m_input.erase(0, n);
        *pRead = static_cast<DWORD>(n);
        return TRUE;
    }
    BOOL GetOverlappedResult(HANDLE, OVERLAPPED* pOv, DWORD* pCount, BOOL) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("GetOverlappedResult");
        *pCount = 0;
        if (pOv == m_pCompletedOv) {
            m_pCompletedOv = nullptr;
            return Result(m_nWaitResult);
        }
        return Result(ERROR_OPERATION_ABORTED); // a cancelled request
    }
    BOOL CancelIo(HANDLE) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("CancelIo");
        if (m_pWaitOv != nullptr) {
            m_pCompletedOv = nullptr;
            m_pWaitOv = nullptr;
        }
        return TRUE;
    }
    BOOL CloseHandle(HANDLE) override {
        Note("CloseHandle");
        return TRUE;
    }

private:
    void Note(const char* name) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(name);
    }
    static BOOL Result(DWORD error) {
        if (error != 0) {
            SetLastError(error);
            return FALSE;
        }
        return TRUE;
    }
    void CompleteLocked(DWORD eventMask, DWORD error) {
        if (m_pWaitOv == nullptr) {
            return;
        }
        *m_pMask = eventMask;
        m_nWaitResult = error;
        m_pCompletedOv = m_pWaitOv;
        HANDLE event = m_pWaitOv->hEvent;
        m_pWaitOv = nullptr;
        SetEvent(event);
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::string m_input;
    OVERLAPPED* m_pWaitOv = nullptr;
    OVERLAPPED* m_pCompletedOv = nullptr;
    DWORD* m_pMask = nullptr;
    DWORD m_nWaitResult = 0;
};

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
    void SetUp() override { reader.SetCommApi(&port); }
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
        reader.SetCommApi(&scripted);
        EXPECT_EQ(reader.Open(u"COM3"), c.status);
        EXPECT_EQ(scripted.Count("CloseHandle"), c.closesPort ? 1 : 0);
        EXPECT_EQ(scripted.Count("WaitCommEvent"), 0);
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_FALSE(reader.HasThread());
        EXPECT_EQ(reader.Counters(), ReaderCounters{});
        EXPECT_EQ(reader.DevicePath(), u"\\\\.\\COM3");
        reader.SetCommApi(nullptr);
    }
    // A name that would lead elsewhere in the device namespace is refused unopened.
    reader.SetCommApi(&port);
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
        reader.SetCommApi(&scripted);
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
        reader.SetCommApi(&port);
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
    other.SetCommApi(&otherPort);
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
