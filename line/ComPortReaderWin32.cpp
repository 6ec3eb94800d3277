// The port reader on Windows: the port opened without sharing for overlapped reading, the line
// settings through the system's device control block, reads that return at once, and a reader
// thread that waits for a received character or the stop request.
#include "line/ComPortReader.h"

#include "line/CommApi.h"
#include "line/FtdiRegistry.h"
#include "line/LogSink.h"
#include "line/StatusCode.h"
#include "line/WideText.h"

#include <cerrno>
#include <process.h>

namespace {

// How often a lost port is tried again.
constexpr DWORD kReopenIntervalMs = 500;
// A port lost this soon after it was opened, before a byte was read, was lost at once; after
// this many such rounds in a row that is told, and the port is tried every
// kQuietReopenIntervalMs, without a word, until a read brings a byte.
constexpr ULONGLONG kAtOnceMs = 1000;
constexpr int kAtOnceRounds = 3;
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
// line (DTR, RTS), or hold our reading on the other side's lines. fTXContinueOnXoff is not among
// them: it tells only what happens after an XOFF that input flow control sent, and with fInX off
// none is ever sent.
bool Transmits(const DCB& d) {
    return d.fOutX != 0 || d.fInX != 0 || d.fRtsControl != RTS_CONTROL_DISABLE ||
           d.fDtrControl != DTR_CONTROL_DISABLE || d.fOutxCtsFlow != 0 || d.fOutxDsrFlow != 0;
}

} // namespace

CCommApi& CCommApi::System() {
    static CSystemCommApi api;
    return api;
}

struct CComPortReader::Platform {
    explicit Platform(CComPortReader& reader) : m_r(reader), m_pApi(&CCommApi::System()) {}

    static unsigned __stdcall ReaderThreadProc(void* pPlatform);
    bool ConfigurePort();
    void ReadLoop();
    // Arms the wait for a character and waits for it or the stop request. kStop, kData, kOther
    // (a wake-up without a character), or kLost with m_nLossError set.
    enum class Wake { kStop, kData, kOther, kLost };
    Wake WaitForCharacter();
    // One wake-up: drains the port in chunks. Returns the bytes handed to OnByteReceived; sets
    // bLost (and m_nLossError) when a read failed.
    int64_t ReadPass(bool& bLost);
    // Cancels what is pending on the port and waits until the system no longer writes into the
    // request records.
    void CancelPending();
    // After a loss: as on the other platform (closes at once, tells the listener, tries again
    // every 500 ms). True once the port is open again; false once Close has asked the thread to
    // end.
    bool RecoverFromLoss();
    // Tells the listener of a loss, and of a port that is lost at once each time it is opened;
    // nothing once that was told. Whether the port is to be opened again.
    bool TellLoss(DWORD err);
    // The first byte read since the port was opened: the port works.
    void NoteByteRead();
    // Opens the device path without sharing and configures it; 0 or the system's error. Notes
    // when.
    DWORD OpenPort();
    void ClosePort();
    // Replaces the port's handle under the statistics lock: ReadLineErrors looks at it from the
    // owner's thread while the reader thread replaces it after a loss.
    void SetPort(HANDLE h);

    CComPortReader& m_r;
    CCommApi* m_pApi;
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
    HANDLE m_hThread = nullptr;
    unsigned m_nThreadId = 0;
    HANDLE m_hStopEvent = nullptr; // auto-reset, one for the object's whole life
    DWORD m_nStopEventError = 0;
    OVERLAPPED m_ovWait{};
    OVERLAPPED m_ovRead{};
    // Written by the system while a wait is pending: a member, so it outlives every request.
    DWORD m_dwEventMask = 0;
    bool m_bWaitPending = false;
    bool m_bReadPending = false;
    DWORD m_nLossError = 0;
    // Whether the port is lost at once each time it is opened; the reader thread's while it runs.
    ULONGLONG m_nOpenedAt = 0;   // GetTickCount64 when the port was last opened
    bool m_bByteRead = false;    // since then
    int m_nAtOnceRounds = 0;     // losses in a row that came at once
    bool m_bFailsAtOnce = false; // told: tried quietly until a byte comes
};

CComPortReader::CComPortReader() : m_p(std::make_unique<Platform>(*this)) {
    m_p->m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_p->m_hStopEvent == nullptr) {
        m_p->m_nStopEventError = GetLastError();
    }
}

CComPortReader::~CComPortReader() {
    Close();
    if (m_p->m_hStopEvent != nullptr) {
        CloseHandle(m_p->m_hStopEvent);
    }
}

bool CComPortReader::IsOpen() const {
    return m_p->m_hPort != INVALID_HANDLE_VALUE;
}

bool CComPortReader::HasThread() const {
    return m_p->m_hThread != nullptr;
}

ReopenFailure ClassifyReopenError(int nError) {
    switch (static_cast<DWORD>(nError)) {
    case ERROR_FILE_NOT_FOUND: // no such port: the adapter is away
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
        return ReopenFailure::kAway;
    default:
        // ERROR_ACCESS_DENIED is another program holding the port: there is no moment here in
        // which a new port is denied to its user.
        return ReopenFailure::kOther;
    }
}

void SetCommApi(CComPortReader& reader, CCommApi* pApi) {
    reader.PlatformState().m_pApi = pApi != nullptr ? pApi : &CCommApi::System();
}

int32_t CComPortReader::Open(std::u16string strPortName) {
    // The thread first: while one runs, the handle is its own.
    if (HasThread() || IsOpen()) {
        return StatusFromWin32(ERROR_BUSY); // already open: a second thread would be lost
    }
    // COM10 and above are reached only through the device namespace; COM1 to COM9 too.
    m_strDevicePath = u"\\\\.\\" + strPortName;
    Platform& p = *m_p;
    if (p.m_hStopEvent == nullptr) {
        return StatusFromWin32(p.m_nStopEventError); // a reader that could never be stopped
    }
    // A port's name is one name: nothing that leads elsewhere in the device namespace.
    if (!IsSafePortName(Utf16ToUtf8(strPortName)) ||
        strPortName.find_first_of(u"\\/:") != std::u16string::npos) {
        return StatusFromWin32(ERROR_INVALID_NAME);
    }
    if (m_bMarkErrors) {
        return StatusFromWin32(ERROR_NOT_SUPPORTED); // no error marks in a Windows stream
    }
    if (const DWORD err = p.OpenPort(); err != 0) {
        return StatusFromWin32(err);
    }
    p.m_nAtOnceRounds = 0;
    p.m_bFailsAtOnce = false;
    p.m_ovWait = OVERLAPPED{};
    p.m_ovWait.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    p.m_ovRead = OVERLAPPED{};
    p.m_ovRead.hEvent =
        p.m_ovWait.hEvent != nullptr ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    if (p.m_ovRead.hEvent == nullptr) {
        const int32_t code = StatusFromWin32(GetLastError());
        Close();
        return code;
    }
    p.m_hThread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &Platform::ReaderThreadProc, &p, 0, &p.m_nThreadId));
    if (p.m_hThread == nullptr) {
        const DWORD err = GetLastError();
        const int32_t code = StatusFromWin32(err != 0 ? err : ERROR_NOT_ENOUGH_MEMORY);
        Close();
        return code;
    }
    return 0;
}

DWORD CComPortReader::Platform::OpenPort() {
    const std::wstring path(m_r.m_strDevicePath.begin(), m_r.m_strDevicePath.end());
    // Read only and without sharing: a port that another program holds gives
    // ERROR_ACCESS_DENIED, and nobody can open this one while we hold it.
    const HANDLE h =
        m_pApi->CreateFileW(path.c_str(), GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    SetPort(h);
    m_nOpenedAt = GetTickCount64();
    m_bByteRead = false;
    if (!ConfigurePort()) {
        const DWORD err = GetLastError();
        ClosePort();
        return err != 0 ? err : ERROR_GEN_FAILURE;
    }
    return 0;
}

bool CComPortReader::Platform::ConfigurePort() {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!m_pApi->GetCommState(m_hPort, &dcb)) {
        return false;
    }
    m_r.SetupDCB(&dcb);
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
    // The port's name, without the device namespace's prefix.
    m_r.m_nLatencyMs.store(FtdiLatencyTimerMs(m_r.m_strDevicePath.substr(4)),
                           std::memory_order_relaxed);
    m_r.m_marks.Reset();
    return true;
}

void CComPortReader::Platform::ClosePort() {
    // Out of sight before it is closed: a handle seen under the lock is never a closed one.
    const HANDLE h = m_hPort;
    if (h != INVALID_HANDLE_VALUE) {
        SetPort(INVALID_HANDLE_VALUE);
        m_pApi->CloseHandle(h);
    }
}

void CComPortReader::Platform::SetPort(HANDLE h) {
    std::lock_guard lock(m_r.m_csStats);
    m_hPort = h;
}

void CComPortReader::Close() {
    Platform& p = *m_p;
    if (p.m_hThread != nullptr) {
        m_bStopRequested.store(true, std::memory_order_relaxed);
        SetEvent(p.m_hStopEvent);
        WaitForSingleObject(p.m_hThread, INFINITE);
        CloseHandle(p.m_hThread);
        p.m_hThread = nullptr;
        p.m_nThreadId = 0;
        m_bStopRequested.store(false, std::memory_order_relaxed);
        // A thread that ended without its wait taking the signal (it saw the flag first) leaves
        // none behind for the next run.
        ResetEvent(p.m_hStopEvent);
    }
    if (p.m_hPort != INVALID_HANDLE_VALUE) {
        p.CancelPending();
        (void)p.m_pApi->PurgeComm(p.m_hPort, PURGE_RXABORT | PURGE_RXCLEAR);
        p.ClosePort();
    }
    for (OVERLAPPED* ov : {&p.m_ovWait, &p.m_ovRead}) {
        if (ov->hEvent != nullptr) {
            CloseHandle(ov->hEvent);
            ov->hEvent = nullptr;
        }
    }
    std::lock_guard lock(m_csStats);
    ResetCountersLocked();
}

int CComPortReader::ReadLineErrors(LineErrorCounts* pCounts) {
    (void)pCounts;
    // The counts that ClearCommError gives are since its last call and shared with every caller;
    // this platform's drivers are read as keeping none.
    return IsOpen() ? ENOTTY : EBADF;
}

unsigned __stdcall CComPortReader::Platform::ReaderThreadProc(void* pPlatform) {
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
    static_cast<Platform*>(pPlatform)->ReadLoop();
    return 0; // as _endthreadex(0), after the destructors of the thread's objects have run
}

void CComPortReader::Platform::CancelPending() {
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

CComPortReader::Platform::Wake CComPortReader::Platform::WaitForCharacter() {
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
    if (m_r.m_bStopRequested.load(std::memory_order_relaxed)) {
        return Wake::kStop;
    }
    return (m_dwEventMask & EV_RXCHAR) != 0 ? Wake::kData : Wake::kOther;
}

void CComPortReader::Platform::ReadLoop() {
    m_r.OnStartReading();
    if (m_r.m_pLossListener != nullptr) {
        m_r.m_pLossListener->OnPortOpened();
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
                std::lock_guard lock(m_r.m_csStats);
                m_r.m_nBytesReceived += n;
                m_r.m_nWaitCount += 1;
            }
            if (m_r.m_bStopRequested.load(std::memory_order_relaxed)) {
                CancelPending();
                return;
            }
        }
        if (bLost && !RecoverFromLoss()) {
            return;
        }
    }
}

int64_t CComPortReader::Platform::ReadPass(bool& bLost) {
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
        NoteByteRead();
        {
            // The chunk's log texts reach the log as one unit, under one lock.
            const CLogBatchScope batch;
            n += m_r.DeliverChunk(chunk, got);
        }
        if (m_r.m_bStopRequested.load(std::memory_order_relaxed) || got < sizeof chunk) {
            return n;
        }
    }
}

bool CComPortReader::Platform::RecoverFromLoss() {
    const DWORD err = m_nLossError != 0 ? m_nLossError : ERROR_GEN_FAILURE;
    m_nLossError = 0;
    // Closed at once, so that the driver can give the replugged adapter its port again.
    CancelPending();
    ClosePort();
    CPortLossListener* pListener = m_r.m_pLossListener;
    const bool bReopen = TellLoss(err);
    for (;;) {
        const DWORD interval =
            m_bFailsAtOnce ? static_cast<DWORD>(kQuietReopenIntervalMs) : kReopenIntervalMs;
        const DWORD r = WaitForSingleObject(m_hStopEvent, bReopen ? interval : INFINITE);
        if (r == WAIT_OBJECT_0 || m_r.m_bStopRequested.load(std::memory_order_relaxed)) {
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
            pListener->OnReopenFailed(static_cast<int>(e));
            continue;
        }
        m_r.OnStartReading();
        if (!m_bFailsAtOnce) {
            pListener->OnPortBack(Utf16ToUtf8(m_r.m_strDevicePath));
        }
        return true;
    }
}

bool CComPortReader::Platform::TellLoss(DWORD err) {
    CPortLossListener* pListener = m_r.m_pLossListener;
    if (pListener == nullptr) {
        return false;
    }
    if (m_bFailsAtOnce) {
        return true; // told already; tried again without a word
    }
    const bool bAtOnce = !m_bByteRead && GetTickCount64() - m_nOpenedAt < kAtOnceMs;
    m_nAtOnceRounds = bAtOnce ? m_nAtOnceRounds + 1 : 0;
    if (!pListener->OnPortLost(static_cast<int>(err))) {
        return false;
    }
    if (m_nAtOnceRounds >= kAtOnceRounds) {
        // A driver that fails every wait at once: a lost and an opened line every half second
        // would bury the log.
        m_bFailsAtOnce = true;
        pListener->OnPortFailsAtOnce(static_cast<int>(err));
    }
    return true;
}

void CComPortReader::Platform::NoteByteRead() {
    if (m_bByteRead) {
        return;
    }
    m_bByteRead = true;
    m_nAtOnceRounds = 0;
    if (m_bFailsAtOnce) {
        m_bFailsAtOnce = false;
        // Before the byte's own line: the port is back.
        m_r.m_pLossListener->OnPortBack(Utf16ToUtf8(m_r.m_strDevicePath));
    }
}
