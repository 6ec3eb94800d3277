// The Win32 calls through which the port reader reaches its port, gathered behind one interface
// so that a test can script a port: the order of the calls, their results and the errors they
// leave behind (each failing call sets the thread's last error, as the system's calls do).
#pragma once

#include <windows.h>

class CComPortReader;

class CCommApi {
public:
    virtual HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, DWORD creation,
                               DWORD flags) = 0;
    virtual BOOL GetCommState(HANDLE h, DCB* pDcb) = 0;
    virtual BOOL SetCommState(HANDLE h, DCB* pDcb) = 0;
    virtual BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* pTimeouts) = 0;
    virtual BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* pTimeouts) = 0;
    virtual BOOL PurgeComm(HANDLE h, DWORD flags) = 0;
    virtual BOOL GetCommMask(HANDLE h, DWORD* pMask) = 0;
    virtual BOOL SetCommMask(HANDLE h, DWORD mask) = 0;
    virtual BOOL WaitCommEvent(HANDLE h, DWORD* pMask, OVERLAPPED* pOv) = 0;
    virtual BOOL ReadFile(HANDLE h, void* pBuffer, DWORD size, DWORD* pRead, OVERLAPPED* pOv) = 0;
    virtual BOOL GetOverlappedResult(HANDLE h, OVERLAPPED* pOv, DWORD* pCount, BOOL bWait) = 0;
    virtual BOOL CancelIo(HANDLE h) = 0;
    virtual BOOL CloseHandle(HANDLE h) = 0;

    // The system's calls.
    static CCommApi& System();

protected:
    CCommApi() = default;
    ~CCommApi() = default;
    CCommApi(const CCommApi&) = default;
    CCommApi& operator=(const CCommApi&) = default;
};

// The port's system calls that reader makes; a test scripts them. nullptr restores the system's.
// Call only while the reader is closed.
void SetCommApi(CComPortReader& reader, CCommApi* pApi);
