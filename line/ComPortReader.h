// The abstract serial-port reader: opens one port for reading only, lets the derived class choose
// the line settings, and runs a reader thread that hands every received byte, in order, to the
// derived class. Counts the bytes received and the read passes under one lock. Never writes to the
// port, never logs, never reports an error by itself. A port that goes away is closed at once and,
// when a loss listener asks for it, opened again as soon as it is back.
#pragma once

#include "line/DCB.h"
#include "line/ErrorMarks.h"
#include "line/LineErrors.h"
#include "line/PortList.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#ifdef _WIN32
#include "line/CommApi.h"
#else
#include <sys/types.h>
#include <thread>
#endif

// Told by the reader thread when a run begins, when the port goes away (the adapter was
// unplugged, reset or lost its power) and whenever it is open again. Each call comes from the
// reader thread and must return soon: it may log, count and wake another thread, but never wait
// for one.
class CPortLossListener {
public:
    // The port that Open opened is set up and OnStartReading has run; nothing has been read yet.
    // The first call of every run, so what it logs comes before the line of any byte.
    virtual void OnPortOpened() {}
    // The port hung up or failed; nError is the errno that showed it (EIO for a hang-up that
    // gave none). Its descriptor is closed already, so that the kernel can give a replugged
    // adapter the same name. Returns true to have the reader open the port again every 500 ms
    // until that succeeds or Close is called; false to leave it closed until Close.
    virtual bool OnPortLost(int nError) = 0;
    // One try to open the lost port again failed: nError is the errno (ENOENT while the device
    // is away).
    virtual void OnReopenFailed(int nError) = 0;
    // The port is open again at path, set up as Open sets it up (exclusive, raw, DTR and RTS
    // low, the same line settings, input purged), and OnStartReading has run, so the next byte
    // begins a new packet. The counters go on from where they were.
    virtual void OnPortBack(const std::string& path) = 0;

protected:
    CPortLossListener() = default;
    ~CPortLossListener() = default;
    CPortLossListener(const CPortLossListener&) = default;
    CPortLossListener& operator=(const CPortLossListener&) = default;
};

// The reader's counters at one moment.
struct ReaderCounters {
    int64_t nBytesReceived = 0;
    int64_t nWaitCount = 0;
    bool operator==(const ReaderCounters&) const = default;
};

// The port name may not leave /dev: not empty, no absolute path, no ".." component.
bool IsSafePortName(const std::string& name);

class CComPortReader {
public:
    CComPortReader();
    CComPortReader(const CComPortReader&) = delete;
    CComPortReader& operator=(const CComPortReader&) = delete;

    // Opens "/dev/" + strPortName (ttyUSB0, pts/3, serial/by-id/...), configures it and starts
    // the reader thread. Returns 0, or the status code of the failure with the reader closed
    // again. A name that is empty, starts with "/" or has a ".." component is refused (EINVAL)
    // before anything is opened. Call only on a closed reader.
    int32_t Open(std::u16string strPortName);

    // Stops the reader thread (it may be in the middle of a read pass: the pass ends at the next
    // chunk), purges and closes the port and sets both counters to 0. Harmless when closed.
    void Close();

    // Who hears of a lost port. Without one (nullptr, the default) a lost port is closed and
    // stays closed until Close. Call only while closed.
    void SetLossListener(CPortLossListener* pListener) { m_pLossListener = pListener; }
    // The folder of by-id links in which Open looks for the port's alias (kSerialByIdFolder by
    // default): a lost port is tried under its own name and under that alias. Call only while
    // closed.
    void SetAliasFolder(std::string strFolder) { m_strAliasFolder = std::move(strFolder); }

    // The two counters, read together under m_csStats.
    ReaderCounters Counters();

    // With the error marks on, the line discipline marks every byte received with a line error
    // (tty::MarkErrors); the marks are taken out again before the hooks see a byte, and each one
    // is handed to OnLineError. Off unless set; set only while closed.
    void SetMarkErrors(bool bOn) { m_bMarkErrors = bOn; }

    // The driver's error counters of the open port (tty::ReadErrorCounts); EBADF while closed.
    // Call with m_csStats held: a thread that replaces the port's descriptor does so under it.
    int ReadLineErrors(LineErrorCounts* pCounts);

    // The seam between the port and the hooks: takes a chunk as read from the port, takes out the
    // error marks when they are on, and hands every data byte to OnByteReceived and every mark
    // to OnLineError, in order. Returns the data bytes. Called by the reader thread for every
    // chunk; a test or a replay may call it on a reader that is not open.
    int64_t DeliverChunk(const uint8_t* pData, size_t nSize);

    // Whether the port's descriptor is open. Call only while no reader thread runs: while one
    // runs, the descriptor is that thread's, which closes it at a loss and opens it again.
#ifdef _WIN32
    bool IsOpen() const {
        return m_hPort != INVALID_HANDLE_VALUE;
    }
    bool HasThread() const {
        return m_hThread != nullptr;
    }
    // The port's system calls; a test scripts them. nullptr restores the system's. Call only
    // while closed.
    void SetCommApi(CCommApi* pApi);
#else
    bool IsOpen() const {
        return m_hPort >= 0;
    }
    bool HasThread() const {
        return m_hThread.joinable();
    }
#endif
    const std::u16string& DevicePath() const {
        return m_strDevicePath;
    }

    // Read and written only while m_csStats is held.
    int64_t m_nBytesReceived = 0;
    int64_t m_nWaitCount = 0;
    std::mutex m_csStats;

protected:
    // Not virtual: a concrete reader is a by-value member of its owner, never destroyed through
    // this base. Closes the reader; a derived class closes it first in its own destructor, so that
    // no hook can run on a partly destroyed object.
    ~CComPortReader();

    // Adjusts the line settings that Open has just read from the port; Open applies them as left.
    // Also called on the reader thread when a lost port is opened again.
    virtual void SetupDCB(DCB* pDcb) = 0;
    // On the reader thread, once per successful Open, before the first wait, and again each time
    // a lost port is open again.
    virtual void OnStartReading() = 0;
    // On the reader thread, once per byte, in the order of arrival.
    virtual void OnByteReceived(uint8_t byte) = 0;
    // On the reader thread, with the error marks on, just before the byte that a mark flags: a
    // byte with a framing or parity error, or a break (which delivers the byte 00).
    virtual void OnLineError(uint8_t byte, bool bBreak) {
        (void)byte;
        (void)bBreak;
    }

private:
#ifdef _WIN32
    static unsigned __stdcall ReaderThreadProc(void* pReader);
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
    // Opens m_strDevicePath without sharing and configures it; 0 or the system's error.
    unsigned long OpenPort();
    void ClosePort();

    CCommApi* m_pApi;
    std::u16string m_strDevicePath;
    HANDLE m_hPort = INVALID_HANDLE_VALUE;
    HANDLE m_hThread = nullptr;
    unsigned m_nThreadId = 0;
    HANDLE m_hStopEvent = nullptr; // auto-reset, one for the object's whole life
    unsigned long m_nStopEventError = 0;
    OVERLAPPED m_ovWait{};
    OVERLAPPED m_ovRead{};
    // Written by the system while a wait is pending: a member, so it outlives every request.
    DWORD m_dwEventMask = 0;
    bool m_bWaitPending = false;
    bool m_bReadPending = false;
    std::atomic<bool> m_bStopRequested{false};
    bool m_bMarkErrors = false;
    CErrorMarkDecoder m_marks;
    CPortLossListener* m_pLossListener = nullptr;
    std::string m_strAliasFolder = kSerialByIdFolder; // no aliases on this platform
    unsigned long m_nLossError = 0;
#else
    bool ConfigurePort();
    void ReadLoop();
    // One wake-up: drains the port in chunks. Returns the bytes handed to OnByteReceived and
    // sets bHungUp when the other side is gone.
    int64_t ReadPass(bool& bHungUp);
    // Takes the stop request's signal off the event, waiting for it when the flag came first.
    void ConsumeStopEvent();

    // After a loss: closes the port, tells the listener and, when it asks for that, opens the
    // port again every 500 ms. True once the port is open again; false once Close has asked the
    // thread to end.
    bool RecoverFromLoss();
    // What is known of a lost port: its device and the names to try.
    struct LostPort;
    // One try to open the lost port again, under its own name, then under its alias. 0, or the
    // errno of the failure: the first one that is not ENOENT, if any.
    int TryReopen(LostPort& lost, std::string* pOpenedPath);
    // The by-id alias of the open port; empty when it has none.
    std::string FindAliasOfPort() const;

    // A file system node; for a link, the link's own.
    struct NodeId {
        dev_t dev = 0;
        ino_t ino = 0;
        bool operator==(const NodeId&) const = default;
    };
    static NodeId NodeOf(const std::string& path);
    // Replaces the port's descriptor, on the reader thread.
    void SetPort(int fd);
    // Notes the alias of the port just opened, and the nodes of its two names.
    void NoteNames();

    std::u16string m_strDevicePath;
    std::thread m_hThread;
    int m_hStopEvent = -1; // eventfd, one for the object's whole life
    int m_nStopEventError = 0;
    int m_hPort = -1;
    int m_nConfigureError = 0;
    // Set by Close before it signals m_hStopEvent; looked at between chunks of a read pass so
    // that a flooded line cannot keep Close waiting.
    std::atomic<bool> m_bStopRequested{false};
    bool m_bMarkErrors = false;
    CErrorMarkDecoder m_marks; // the reader thread's, reset by Open

    // While the reader thread runs, only that thread touches m_hPort and what follows.
    CPortLossListener* m_pLossListener = nullptr;
    std::string m_strAliasFolder = kSerialByIdFolder;
    std::string m_strAliasPath; // the by-id alias of the port, found when it was opened
    int m_nLossError = 0;       // the errno of a read that showed the port gone
    NodeId m_nameNodes[2];      // of the name and the alias when the port was last opened
#endif
};
