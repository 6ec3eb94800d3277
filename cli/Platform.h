// The calls of varum2mon that differ between Linux and Windows, behind one small interface:
// waking the main loop from another thread, the request to end, waiting, the terminal, the
// capture to replay and the port's name.
#pragma once

#include "app/RunOutputs.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Something the main loop can wait for: a descriptor on Linux, a handle on Windows.
using Waitable = intptr_t;
constexpr Waitable kNone = -1;

// The standard streams that the program was started without.
struct ClosedStreams {
    bool bStdin = false;
    bool bStdout = false;
};

// Sets the process up: standard descriptors that the program was started without are held on
// the null device (and told in the result), and a reader that goes away from a pipe gives an
// error instead of ending the program.
ClosedStreams SetUpProcess();

// The command line's arguments as UTF-8, as the program takes paths and names: argv itself on
// Linux (bytes as they are), the wide command line on Windows (argv there is in the user's code
// page, which cannot hold every file name).
std::vector<std::string> Arguments(int argc, char** argv);

// The program's name for its messages, from argv[0].
std::string ProgramName(const char* argv0);

// The request to end: SIGINT, SIGTERM and SIGHUP on Linux (blocked in every thread and read
// through a descriptor); Ctrl+C, Ctrl+Break, closing the console window, logging off and
// shutting down on Windows. Install once, early; kNone when it cannot be heard (the default
// actions then end the program).
Waitable InstallEndRequest();
// Takes an end request that has arrived; false when none has.
bool EndRequested(Waitable request);
// The descriptor that the log writer may watch for it; -1 where it cannot.
int EndRequestDescriptor(Waitable request);

// The request to open the log anew (after logrotate renamed it): SIGUSR1 on Linux, blocked in
// every thread and read through a descriptor of its own, apart from the end request (the log
// writer takes that one turning readable as "the program is to end"). kNone where there is no
// such request (Windows). Install before any thread is made.
Waitable InstallReopenRequest();
// Takes every reopen request that has arrived; false when none has.
bool ReopenRequested(Waitable request);

// A flag that any thread raises and the main loop waits for and takes.
class CWakeup {
public:
    CWakeup();
    ~CWakeup();
    CWakeup(const CWakeup&) = delete;
    CWakeup& operator=(const CWakeup&) = delete;
    void Raise();
    void Take();
    Waitable Get() const { return m_handle; }

private:
    Waitable m_handle = kNone;
};

// Waits until one of count waitables is ready or timeoutMs have passed (-1: no limit). Returns
// a mask with bit i set for waitables[i] ready (kNone entries are skipped); 0 after the timeout,
// and also when the wait itself failed.
unsigned WaitAny(const Waitable* waitables, size_t count, int timeoutMs);

bool IsTerminal(int fd);

// The port's device as a path that the run's outputs compare their files with (/dev/PORT on
// Linux); empty where there is none to compare (Windows: a port is no file).
std::string PortDevicePath(const std::string& port);

// With standard output a regular file (--log - >> FILE), takes the lock that a log opened by its
// name takes, so that two monitors never append to one file; held until the program ends. 0 (also
// for anything but a regular file), or the errno: EWOULDBLOCK when another monitor holds it.
int LockStdoutFile();
// Writes all of text to standard error, unbuffered.
void WriteStderr(std::string_view text);

// A capture to replay: a file, or standard input for "-".
class CInput {
public:
    CInput() = default;
    ~CInput();
    CInput(const CInput&) = delete;
    CInput& operator=(const CInput&) = delete;
    // 0, or the error number.
    int Open(const std::string& path);
    bool IsRegular() const { return m_bRegular; }
    long long Size() const { return m_nSize; }
    // What to wait on before a read that could block; kNone when reads are made blocking.
    Waitable ReadyWaitable() const;
    // Bytes read, 0 at the end, -1 with *pError set on failure; *pRetry set for a read to
    // repeat (interrupted, nothing there yet).
    long long Read(void* buffer, size_t size, int* pError, bool* pRetry);

private:
    intptr_t m_handle = -1;
    bool m_bOwned = false;
    bool m_bRegular = false;
    long long m_nSize = 0;
};

// The FIFO that Wireshark gives an extcap capture, opened for writing once its reader has opened
// it (Wireshark opens it just after it starts the program).
class CCaptureFifo {
public:
    CCaptureFifo() = default;
    ~CCaptureFifo();
    CCaptureFifo(const CCaptureFifo&) = delete;
    CCaptureFifo& operator=(const CCaptureFifo&) = delete;
    // Waits for the reader, or for the end request (then 0 with nothing open). The run's outputs
    // open output id, which must be a FIFO. 0, or the error number (kOutputRefused for anything
    // but a FIFO; Windows: not supported).
    int Open(CRunOutputs& outputs, CRunOutputs::Id id, Waitable endRequest);
    bool IsOpen() const { return m_fd >= 0; }
    // The descriptor to write to.
    int Descriptor() const { return m_fd; }
    // Ready once the reader has closed its end; and whether it has.
    Waitable ReaderGone() const;
    bool IsReaderGone() const;

private:
    int m_fd = -1;
};

// The port as Open takes it, from PORT as given: a name under /dev on Linux (a /dev/ path loses
// its prefix), a port name such as COM3 on Windows (a \\.\ prefix is dropped). Sets *pProblem
// for a PORT that is refused.
std::string PortName(std::string port, std::string* pProblem);

// Why --low-latency cannot be had on this platform, or nullptr where it can.
const char* LowLatencyRefusal();

// What to do about a port that cannot be opened, by its error number; nullptr when nothing
// useful can be said.
const char* PortAdvice(int error);

} // namespace platform
