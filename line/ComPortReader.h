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
#include <memory>
#include <mutex>
#include <string>

// Told by the reader thread when a run begins, when the port goes away (the adapter was
// unplugged, reset or lost its power) and whenever it is open again. Each call comes from the
// reader thread and must return soon: it may log, count and wake another thread, but never wait
// for one.
class CPortLossListener {
public:
    // The port that Open opened is set up and OnStartReading has run; nothing has been read yet.
    // The first call of every run, so what it logs comes before the line of any byte.
    virtual void OnPortOpened() {}
    // The port hung up or failed; nError is the platform's error number that showed it: an
    // errno on Linux (EIO for a hang-up that gave none), a Win32 error code on Windows. Its
    // descriptor is closed already, so that the kernel can give a replugged adapter the same
    // name. Returns true to have the reader open the port again every 500 ms until that succeeds
    // or Close is called; false to leave it closed until Close.
    virtual bool OnPortLost(int nError) = 0;
    // One try to open the lost port again failed: nError is the platform's error number
    // (ENOENT, or ERROR_FILE_NOT_FOUND, while the device is away); ClassifyReopenError tells
    // what it means.
    virtual void OnReopenFailed(int nError) = 0;
    // The port is open again at path, set up as Open sets it up (exclusive, raw, DTR and RTS
    // low, the same line settings, input purged), and OnStartReading has run, so the next byte
    // begins a new packet. The counters go on from where they were.
    virtual void OnPortBack(const std::string& path) = 0;
    // The port opens, but is lost again at once, before a byte is read, each time it is opened:
    // told once, after a few such rounds in a row, with the error of the last loss. The reader
    // then goes on trying it without a word (no OnPortLost, no OnPortBack) at a slower pace
    // (kQuietReopenIntervalMs), until a read brings a byte; OnPortBack comes then, before that
    // byte. The Windows reader tells this: a driver may fail every wait of a port at once.
    virtual void OnPortFailsAtOnce(int nError) { (void)nError; }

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

// How often a port that fails each time it is opened is tried, once that has been told.
constexpr int kQuietReopenIntervalMs = 5000;

// What a failed try to open a lost port again means, by the platform's error number: each
// platform's reader decides (ComPortReaderPosix.cpp, ComPortReaderWin32.cpp).
enum class ReopenFailure {
    kAway,     // the device is away, or still being set up: tried again without a word
    kSettling, // access denied, as it is for the first moments of a new device node on Linux,
               // before udev has given it its group: without a word for those moments
    kOther,    // anything else (another program holds the port, say): worth saying
};
ReopenFailure ClassifyReopenError(int nError);

class CComPortReader {
public:
    CComPortReader();
    CComPortReader(const CComPortReader&) = delete;
    CComPortReader& operator=(const CComPortReader&) = delete;

    // Opens the port, configures it and starts the reader thread: "/dev/" + strPortName on Linux
    // (ttyUSB0, pts/3, serial/by-id/...), "\\.\" + strPortName on Windows (COM3). Returns 0, or
    // the status code of the failure with the reader closed again. A name that is empty, starts
    // with "/" or has a ".." component is refused before anything is opened. Call only on a
    // closed reader.
    int32_t Open(std::u16string strPortName);

    // Stops the reader thread (it may be in the middle of a read pass: the pass ends at the next
    // chunk), purges and closes the port and sets both counters to 0, keeping what they held in
    // LastRunCounters. Harmless when closed.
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
    // The counters as the last Close found them, once the reader thread had ended: the whole of
    // the run that it closed. Zero before the first Close.
    ReaderCounters LastRunCounters();

    // With the error marks on, the line discipline marks every byte received with a line error
    // (tty::MarkErrors); the marks are taken out again before the hooks see a byte, and each one
    // is handed to OnLineError. Off unless set; set only while closed.
    void SetMarkErrors(bool bOn) { m_bMarkErrors = bOn; }

    // With low latency on, every open of a port whose adapter has a latency timer above 1 ms asks
    // its driver for 1 ms (adapter::SetLowLatency; Linux only). Off unless set; set only while
    // closed.
    void SetLowLatency(bool bOn) { m_bLowLatency = bOn; }
    // The latency timer of the port's adapter in ms as read at its latest open, after
    // SetLowLatency's request (adapter::LatencyTimerMs on Linux, FtdiLatencyTimerMs on Windows);
    // -1 where it has none or none can be read.
    int LatencyTimerMs() const { return m_nLatencyMs.load(std::memory_order_relaxed); }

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
    bool IsOpen() const;
    bool HasThread() const;
    const std::u16string& DevicePath() const { return m_strDevicePath; }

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

public:
    // The platform's own state and steps: the port's handle, the reader thread, the stop event,
    // the reading and the recovery from a loss (ComPortReaderPosix.cpp, ComPortReaderWin32.cpp).
    // Known only in its platform's file; a platform's test seam reaches it there (SetCommApi in
    // line/CommApi.h on Windows).
    struct Platform;
    Platform& PlatformState() { return *m_p; }

private:

    // What Close does with the counters on every platform, m_csStats held: keeps them in
    // m_lastRun and sets them to 0.
    void ResetCountersLocked();

    std::u16string m_strDevicePath;
    ReaderCounters m_lastRun; // under m_csStats
    // Set by Close before it signals the stop event; looked at between chunks of a read pass so
    // that a flooded line cannot keep Close waiting.
    std::atomic<bool> m_bStopRequested{false};
    bool m_bMarkErrors = false;
    bool m_bLowLatency = false;
    std::atomic<int> m_nLatencyMs{-1}; // written by whichever thread opens the port
    CErrorMarkDecoder m_marks;         // the reader thread's, reset whenever the port is set up
    // While the reader thread runs, only that thread uses the listener and the platform's state.
    CPortLossListener* m_pLossListener = nullptr;
    std::string m_strAliasFolder = kSerialByIdFolder; // no aliases on Windows
    const std::unique_ptr<Platform> m_p;
};
