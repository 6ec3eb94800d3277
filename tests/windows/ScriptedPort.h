// A COM port whose every result a test decides, behind the Win32 port reader's CCommApi seam.
//
// The live wait (WaitCommEvent, then the overlapped reads) cannot be run faithfully on a real
// port here: under Wine a COM port is a pty, and Wine's WaitCommEvent polls TIOCMGET, which a
// pty does not support, so every wait ends at once with ERROR_OPERATION_ABORTED. Tests of the
// reader's waiting and of what follows a loss therefore drive it through this port.
#pragma once

#include "line/CommApi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

inline HANDLE const kPortHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x5150));

// Waits stay pending until the test completes them with Deliver or Fail; reads return at once
// with what the test queued. The error members may be changed while the reader runs.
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
    // When each CreateFileW came.
    std::vector<std::chrono::steady_clock::time_point> OpenTimes() {
        std::lock_guard lock(m_mutex);
        return m_openTimes;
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

    std::atomic<DWORD> createError{0};   // CreateFileW fails with it
    std::atomic<DWORD> setStateError{0}; // SetCommState fails with it
    std::atomic<DWORD> readError{0};     // ReadFile fails with it
    std::atomic<DWORD> waitError{0};     // WaitCommEvent fails at once with it
    std::atomic<bool> flood{false};      // every read fills its buffer
    // Run by CloseHandle before it returns, on the thread that closes the port. Set while closed.
    std::function<void()> onClose;

    // What the reader asked for.
    std::wstring path;
    DWORD access = 0, share = 0, creation = 0, flags = 0;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    DWORD purge = 0, mask = 0;

    HANDLE CreateFileW(const wchar_t* p, DWORD a, DWORD s, DWORD c, DWORD f) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("CreateFileW");
        m_openTimes.push_back(std::chrono::steady_clock::now());
        path = p, access = a, share = s, creation = c, flags = f;
        if (const DWORD e = createError; e != 0) {
            SetLastError(e);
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
        std::lock_guard lock(m_mutex);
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
        std::lock_guard lock(m_mutex);
        timeouts = *p;
        return TRUE;
    }
    BOOL PurgeComm(HANDLE, DWORD f) override {
        Note("PurgeComm");
        std::lock_guard lock(m_mutex);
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
        std::lock_guard lock(m_mutex);
        mask = m;
        return TRUE;
    }
    BOOL WaitCommEvent(HANDLE, DWORD* pMask, OVERLAPPED* pOv) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back("WaitCommEvent");
        if (const DWORD e = waitError; e != 0) {
            SetLastError(e);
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
        if (const DWORD e = readError; e != 0) {
            SetLastError(e);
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
        if (onClose) {
            onClose();
        }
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
    std::vector<std::chrono::steady_clock::time_point> m_openTimes;
    std::string m_input;
    OVERLAPPED* m_pWaitOv = nullptr;
    OVERLAPPED* m_pCompletedOv = nullptr;
    DWORD* m_pMask = nullptr;
    DWORD m_nWaitResult = 0;
};
