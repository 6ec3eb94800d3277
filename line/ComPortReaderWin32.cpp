// The port reader on Windows: the port opened without sharing for overlapped reading, the line
// settings through the system's device control block, reads that return at once, and a reader
// thread that waits for a received character or the stop request.
#include "line/ComPortReader.h"

#include "line/LogSink.h"
#include "line/StatusCode.h"
#include "line/WideText.h"

#include <cerrno>
#include <process.h>

namespace {

// How often a lost port is tried again.
constexpr DWORD kReopenIntervalMs = 500;
// Bytes asked for by one read: a busy line's driver buffer in one call, and one batch of log
// texts; the stop request is still looked at between chunks.
constexpr DWORD kChunkSize = 4096;

class CSystemCommApi final : public CCommApi {
public:
    HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, DWORD creation,
                       DWORD flags) override {
        return ::CreateFileW(path, access, share, nullptr, creation, flags, nullptr);
    }
    BOOL GetCommState(HANDLE h, DCB* pDcb) override { return ::GetCommState(h, pDcb); }
    BOOL SetCommState(HANDLE h, DCB* pDcb) override { return ::SetCommState(h, pDcb); }
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* pTimeouts) override {
        return ::GetCommTimeouts(h, pTimeouts);
    }
    BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* pTimeouts) override {
        return ::SetCommTimeouts(h, pTimeouts);
    }
    BOOL PurgeComm(HANDLE h, DWORD flags) override { return ::PurgeComm(h, flags); }
    BOOL GetCommMask(HANDLE h, DWORD* pMask) override { return ::GetCommMask(h, pMask); }
    BOOL SetCommMask(HANDLE h, DWORD mask) override { return ::SetCommMask(h, mask); }
    BOOL WaitCommEvent(HANDLE h, DWORD* pMask, OVERLAPPED* pOv) override {
        return ::WaitCommEvent(h, pMask, pOv);
    }
    BOOL ReadFile(HANDLE h, void* pBuffer, DWORD size, DWORD* pRead, OVERLAPPED* pOv) override {
        return ::ReadFile(h, pBuffer, size, pRead, pOv);
    }
    BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* pOv, DWORD* pCount, BOOL bWait) override {
        return ::GetOverlappedResult(h, pOv, pCount, bWait);
    }
    BOOL CancelIo(HANDLE h) override { return ::CancelIo(h); }
    BOOL CloseHandle(HANDLE h) override { return ::CloseHandle(h); }
};

// Settings that would make the port transmit (XON/XOFF sent as input flow control) or drive a
// line (DTR, RTS), or hold our reading on the other side's lines.
bool Transmits(const DCB& d) {
    return d.fOutX != 0 || d.fInX != 0 || d.fRtsControl != RTS_CONTROL_DISABLE ||
           d.fDtrControl != DTR_CONTROL_DISABLE || d.fOutxCtsFlow != 0 || d.fOutxDsrFlow != 0 ||
           d.fTXContinueOnXoff != 0;
}

} // namespace

CCommApi& CCommApi::System() {
    static CSystemCommApi api;
    return api;
}

CComPortReader::CComPortReader() : m_pApi(&CCommApi::System()) {
    m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_hStopEvent == nullptr) {
        m_nStopEventError = GetLastError();
    }
}

CComPortReader::~CComPortReader() {
    Close();
    if (m_hStopEvent != nullptr) {
        CloseHandle(m_hStopEvent);
    }
}

void CComPortReader::SetCommApi(CCommApi* pApi) {
    m_pApi = pApi != nullptr ? pApi : &CCommApi::System();
}

int32_t CComPortReader::Open(std::u16string strPortName) {
    if (IsOpen() || HasThread()) {
        return StatusFromWin32(ERROR_BUSY); // already open: a second thread would be lost
    }
    // COM10 and above are reached only through the device namespace; COM1 to COM9 too.
    m_strDevicePath = u"\\\\.\\" + strPortName;
    if (m_hStopEvent == nullptr) {
        return StatusFromWin32(m_nStopEventError); // a reader that could never be stopped
    }
    // A port's name is one name: nothing that leads elsewhere in the device namespace.
    if (!IsSafePortName(Utf16ToUtf8(strPortName)) ||
        strPortName.find_first_of(u"\\/:") != std::u16string::npos) {
        return StatusFromWin32(ERROR_INVALID_NAME);
    }
    if (m_bMarkErrors) {
        return StatusFromWin32(ERROR_NOT_SUPPORTED); // no error marks in a Windows stream
    }
    if (const DWORD err = OpenPort(); err != 0) {
        return StatusFromWin32(err);
    }
    m_ovWait = OVERLAPPED{};
    m_ovWait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_ovRead = OVERLAPPED{};
    m_ovRead.hEvent =
        m_ovWait.hEvent != nullptr ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    if (m_ovRead.hEvent == nullptr) {
        const int32_t code = StatusFromWin32(GetLastError());
        Close();
        return code;
    }
    m_hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &CComPortReader::ReaderThreadProc, this, 0, &m_nThreadId));
    if (m_hThread == nullptr) {
        const DWORD err = GetLastError();
        const int32_t code = StatusFromWin32(err != 0 ? err : ERROR_NOT_ENOUGH_MEMORY);
        Close();
        return code;
    }
    return 0;
}

DWORD CComPortReader::OpenPort() {
    const std::wstring path(m_strDevicePath.begin(), m_strDevicePath.end());
    // Read only and without sharing: a port that another program holds gives
    // ERROR_ACCESS_DENIED, and nobody can open this one while we hold it.
    const HANDLE h =
        m_pApi->CreateFileW(path.c_str(), GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    m_hPort = h;
    if (!ConfigurePort()) {
        const DWORD err = GetLastError();
        ClosePort();
        return err != 0 ? err : ERROR_GEN_FAILURE;
    }
    return 0;
}

bool CComPortReader::ConfigurePort() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!m_pApi->GetCommState(m_hPort, &dcb)) {
        return false;
    }
    SetupDCB(&dcb);
    if (Transmits(dcb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!m_pApi->SetCommState(m_hPort, &dcb)) {
        return false;
    }
    COMMTIMEOUTS timeouts{};
    if (!m_pApi->GetCommTimeouts(m_hPort, &timeouts)) {
        return false;
    }
    // A read returns at once with what the driver holds, possibly nothing.
    timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
    if (!m_pApi->SetCommTimeouts(m_hPort, &timeouts)) {
        return false;
    }
    if (!m_pApi->PurgeComm(m_hPort, PURGE_RXABORT | PURGE_RXCLEAR)) {
        return false;
    }
    DWORD mask = 0;
    if (!m_pApi->GetCommMask(m_hPort, &mask) || !m_pApi->SetCommMask(m_hPort, EV_RXCHAR)) {
        return false;
    }
    m_marks.Reset();
    return true;
}

void CComPortReader::ClosePort() {
    if (m_hPort != INVALID_HANDLE_VALUE) {
        m_pApi->CloseHandle(m_hPort);
        m_hPort = INVALID_HANDLE_VALUE;
    }
}

void CComPortReader::Close() {
    if (m_hThread != nullptr) {
        m_bStopRequested.store(true, std::memory_order_relaxed);
        SetEvent(m_hStopEvent);
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
        m_nThreadId = 0;
        m_bStopRequested.store(false, std::memory_order_relaxed);
        // A thread that ended without its wait taking the signal (it saw the flag first) leaves
        // none behind for the next run.
        ResetEvent(m_hStopEvent);
    }
    if (m_hPort != INVALID_HANDLE_VALUE) {
        CancelPending();
        (void)m_pApi->PurgeComm(m_hPort, PURGE_RXABORT | PURGE_RXCLEAR);
        ClosePort();
    }
    for (OVERLAPPED* ov : {&m_ovWait, &m_ovRead}) {
        if (ov->hEvent != nullptr) {
            CloseHandle(ov->hEvent);
            ov->hEvent = nullptr;
        }
    }
    std::lock_guard lock(m_csStats);
    m_nWaitCount = 0;
    m_nBytesReceived = 0;
}

int CComPortReader::ReadLineErrors(LineErrorCounts* pCounts) {
    (void)pCounts;
    // The counts that ClearCommError gives are since its last call and shared with every caller;
    // this platform's drivers are read as keeping none.
    return IsOpen() ? ENOTTY : EBADF;
}

unsigned __stdcall CComPortReader::ReaderThreadProc(void* pReader) {
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    static_cast<CComPortReader*>(pReader)->ReadLoop();
    return 0; // as _endthreadex(0), after the destructors of the thread's objects have run
}

void CComPortReader::CancelPending() {
    if (!m_bWaitPending && !m_bReadPending) {
        return;
    }
    (void)m_pApi->CancelIo(m_hPort);
    DWORD count = 0;
    if (m_bWaitPending) {
        (void)m_pApi->GetOverlappedResult(m_hPort, &m_ovWait, &count, TRUE);
        m_bWaitPending = false;
    }
    if (m_bReadPending) {
        (void)m_pApi->GetOverlappedResult(m_hPort, &m_ovRead, &count, TRUE);
        m_bReadPending = false;
    }
}

CComPortReader::Wake CComPortReader::WaitForCharacter() {
    ResetEvent(m_ovWait.hEvent);
    m_dwEventMask = 0;
    if (!m_pApi->WaitCommEvent(m_hPort, &m_dwEventMask, &m_ovWait)) {
        const DWORD err = GetLastError();
        if (err != ERROR_IO_PENDING) {
            // A wait that fails cannot be waited out: it fails again at once. After an unplug a
            // USB serial driver fails it (ERROR_ACCESS_DENIED, ERROR_GEN_FAILURE,
            // ERROR_OPERATION_ABORTED, ...): the port is lost.
            m_nLossError = err;
            return Wake::kLost;
        }
        m_bWaitPending = true;
        const HANDLE handles[2] = {m_hStopEvent, m_ovWait.hEvent};
        const DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
            return Wake::kStop; // also when both are signalled: a stop wins over waiting data
        }
        if (r != WAIT_OBJECT_0 + 1) {
            m_nLossError = GetLastError(); // cannot wait on the port
            return Wake::kLost;
        }
        DWORD unused = 0;
        m_bWaitPending = false;
        if (!m_pApi->GetOverlappedResult(m_hPort, &m_ovWait, &unused, FALSE)) {
            m_nLossError = GetLastError();
            return Wake::kLost;
        }
    } else if (WaitForSingleObject(m_hStopEvent, 0) == WAIT_OBJECT_0) {
        return Wake::kStop; // completed at once; a stop still wins
    }
    if (m_bStopRequested.load(std::memory_order_relaxed)) {
        return Wake::kStop;
    }
    return (m_dwEventMask & EV_RXCHAR) != 0 ? Wake::kData : Wake::kOther;
}

void CComPortReader::ReadLoop() {
    OnStartReading();
    if (m_pLossListener != nullptr) {
        m_pLossListener->OnPortOpened();
    }
    for (;;) {
        const Wake wake = WaitForCharacter();
        if (wake == Wake::kStop) {
            CancelPending();
            return;
        }
        bool bLost = wake == Wake::kLost;
        if (!bLost) {
            // A wake-up without a received character counts nothing; its read, which finds
            // nothing on a live port, tells a driver that wakes every wait of a lost port.
            const int64_t n = ReadPass(bLost);
            if (wake == Wake::kData || n > 0) {
                std::lock_guard lock(m_csStats);
                m_nBytesReceived += n;
                m_nWaitCount += 1;
            }
            if (m_bStopRequested.load(std::memory_order_relaxed)) {
                CancelPending();
                return;
            }
        }
        if (bLost && !RecoverFromLoss()) {
            return;
        }
    }
}

int64_t CComPortReader::ReadPass(bool& bLost) {
    uint8_t chunk[kChunkSize];
    int64_t n = 0;
    for (;;) {
        DWORD got = 0;
        if (!m_pApi->ReadFile(m_hPort, chunk, sizeof chunk, &got, &m_ovRead)) {
            const DWORD err = GetLastError();
            if (err != ERROR_IO_PENDING) {
                m_nLossError = err;
                bLost = true;
                return n;
            }
            // With the timeouts set, the read completes at once; the stop request is still
            // honoured while it is pending.
            m_bReadPending = true;
            const HANDLE handles[2] = {m_hStopEvent, m_ovRead.hEvent};
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                CancelPending();
                return n;
            }
            m_bReadPending = false;
            if (!m_pApi->GetOverlappedResult(m_hPort, &m_ovRead, &got, FALSE)) {
                m_nLossError = GetLastError();
                bLost = true;
                return n;
            }
        }
        if (got == 0) {
            return n; // the driver's input has run empty
        }
        {
            // The chunk's log texts reach the log as one unit, under one lock.
            const CLogBatchScope batch;
            n += DeliverChunk(chunk, got);
        }
        if (m_bStopRequested.load(std::memory_order_relaxed) || got < sizeof chunk) {
            return n;
        }
    }
}

bool CComPortReader::RecoverFromLoss() {
    const DWORD err = m_nLossError != 0 ? m_nLossError : ERROR_GEN_FAILURE;
    m_nLossError = 0;
    // Closed at once, so that the driver can give the replugged adapter its port again.
    CancelPending();
    ClosePort();
    const bool bReopen =
        m_pLossListener != nullptr && m_pLossListener->OnPortLost(static_cast<int>(err));
    for (;;) {
        const DWORD r = WaitForSingleObject(m_hStopEvent, bReopen ? kReopenIntervalMs : INFINITE);
        if (r == WAIT_OBJECT_0 || m_bStopRequested.load(std::memory_order_relaxed)) {
            return false;
        }
        if (r == WAIT_FAILED) {
            Sleep(kReopenIntervalMs); // cannot wait on the stop event: pause, look at the flag
            continue;
        }
        if (!bReopen || r != WAIT_TIMEOUT) {
            continue;
        }
        if (const DWORD e = OpenPort(); e != 0) {
            m_pLossListener->OnReopenFailed(static_cast<int>(e));
            continue;
        }
        OnStartReading();
        m_pLossListener->OnPortBack(Utf16ToUtf8(m_strDevicePath));
        return true;
    }
}
