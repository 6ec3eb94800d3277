#include "cli/Platform.h"

#include "line/WideText.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h.
#include <shellapi.h>

namespace platform {
namespace {

// Set by the console's control handler, which runs on a thread of its own.
HANDLE g_endEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        SetEvent(g_endEvent);
        // For a closing window, a log-off or a shut-down the system ends the process once this
        // returns: give the main loop the time to stop monitoring and write the exit banner
        // (the system allows some 5 seconds).
        if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) {
            Sleep(4000);
        }
        return TRUE;
    default:
        return FALSE;
    }
}

std::wstring Wide(const std::string& utf8) {
    const std::u16string text = Utf8ToUtf16(utf8);
    return std::wstring(text.begin(), text.end());
}

} // namespace

ClosedStreams SetUpProcess() {
    // A program started without a standard stream gets no valid handle for it.
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    ClosedStreams closed;
    closed.bStdin = in == nullptr || in == INVALID_HANDLE_VALUE;
    closed.bStdout = out == nullptr || out == INVALID_HANDLE_VALUE;
    // Bytes as they are: the log's CR LF are written by the log writer itself.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
    return closed;
}

std::vector<std::string> Arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) {
            LocalFree(wide);
        }
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
        const std::wstring_view arg(wide[i]);
        args.push_back(Utf16ToUtf8(std::u16string(arg.begin(), arg.end())));
    }
    LocalFree(wide);
    return args;
}

std::string ProgramName(const char* argv0) {
    const char* name = argv0;
    for (const char* p = argv0; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    std::string out = name;
    if (out.size() > 4 && _stricmp(out.c_str() + out.size() - 4, ".exe") == 0) {
        out.resize(out.size() - 4);
    }
    return out;
}

Waitable InstallEndRequest() {
    g_endEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (g_endEvent == nullptr || !SetConsoleCtrlHandler(&OnConsoleControl, TRUE)) {
        return kNone;
    }
    return reinterpret_cast<Waitable>(g_endEvent);
}

bool EndRequested(Waitable request) {
    return request != kNone &&
           WaitForSingleObject(reinterpret_cast<HANDLE>(request), 0) == WAIT_OBJECT_0;
}

int EndRequestDescriptor(Waitable request) {
    (void)request;
    return -1; // the log writer's writes do not wait for a reader here
}

Waitable InstallReopenRequest() {
    return kNone; // no signal asks for it here
}

bool ReopenRequested(Waitable request) {
    (void)request;
    return false;
}

CWakeup::CWakeup()
    : m_handle(reinterpret_cast<Waitable>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
    if (m_handle == 0) {
        m_handle = kNone;
    }
}

CWakeup::~CWakeup() {
    if (m_handle != kNone) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
}

void CWakeup::Raise() {
    if (m_handle != kNone) {
        SetEvent(reinterpret_cast<HANDLE>(m_handle));
    }
}

void CWakeup::Take() {
    if (m_handle != kNone) {
        ResetEvent(reinterpret_cast<HANDLE>(m_handle));
    }
}

unsigned WaitAny(const Waitable* waitables, size_t count, int timeoutMs) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    size_t index[MAXIMUM_WAIT_OBJECTS];
    DWORD n = 0;
    for (size_t i = 0; i < count && n < MAXIMUM_WAIT_OBJECTS; ++i) {
        if (waitables[i] != kNone) {
            handles[n] = reinterpret_cast<HANDLE>(waitables[i]);
            index[n++] = i;
        }
    }
    if (n == 0) {
        Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
        return 0;
    }
    const DWORD r = WaitForMultipleObjects(
        n, handles, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r >= WAIT_OBJECT_0 + n) {
        return 0;
    }
    // The first ready one, and every other that is ready as well.
    unsigned ready = 1u << index[r - WAIT_OBJECT_0];
    for (DWORD i = r - WAIT_OBJECT_0 + 1; i < n; ++i) {
        if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0) {
            ready |= 1u << index[i];
        }
    }
    return ready;
}

std::string PortDevicePath(const std::string&) {
    return {};
}

int LockStdoutFile() {
    // A log file opened by its name is opened without write sharing; standard output's file was
    // opened by whoever started the program, with the sharing they chose.
    return 0;
}

bool IsTerminal(int fd) {
    return _isatty(fd) != 0;
}

void WriteStderr(std::string_view text) {
    (void)!_write(2, text.data(), static_cast<unsigned>(text.size()));
}

CInput::~CInput() {
    if (m_bOwned) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    }
}

int CInput::Open(const std::string& path) {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (path != "-") {
        h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return static_cast<int>(GetLastError());
        }
        m_bOwned = true;
    }
    m_handle = reinterpret_cast<intptr_t>(h);
    LARGE_INTEGER size{};
    m_bRegular = GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size);
    m_nSize = m_bRegular ? size.QuadPart : 0;
    return 0;
}

Waitable CInput::ReadyWaitable() const {
    // A pipe cannot be waited on with the other handles: it is read blocking, and an end
    // request is seen after the next read returns.
    return kNone;
}

long long CInput::Read(void* buffer, size_t size, int* pError, bool* pRetry) {
    *pRetry = false;
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(m_handle), buffer, static_cast<DWORD>(size), &got,
                  nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            return 0; // the writer is done
        }
        *pError = static_cast<int>(error);
        return -1;
    }
    return got;
}

// Wireshark's named pipe is not taken on Windows: the capture needs Linux.
CCaptureFifo::~CCaptureFifo() = default;

int CCaptureFifo::Open(CRunOutputs& outputs, CRunOutputs::Id id, Waitable endRequest) {
    (void)outputs;
    (void)id;
    (void)endRequest;
    return ERROR_NOT_SUPPORTED;
}

Waitable CCaptureFifo::ReaderGone() const {
    return kNone;
}

bool CCaptureFifo::IsReaderGone() const {
    return false;
}

std::string PortName(std::string port, std::string* pProblem) {
    if (port.rfind("\\\\.\\", 0) == 0) {
        port.erase(0, 4);
    }
    if (port.empty() || port.find_first_of("\\/:") != std::string::npos) {
        *pProblem = "PORT must be a serial port's name (COM3, COM12), not '" + port + "'";
    }
    return port;
}

const char* LowLatencyRefusal() {
    return "--low-latency is for Linux; on Windows the FTDI driver's latency timer is set in "
           "the port's advanced settings in the Device Manager";
}

const char* PortAdvice(int error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "'varum2mon --list' shows the serial ports that are present";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "another monitor or program holds the port; end it first";
    case ERROR_INVALID_PARAMETER:
        return "the port does not take these line settings: choose another --speed";
    case ERROR_NOT_SUPPORTED:
        return "--mark-errors needs Linux's error marks; monitor without it";
    default:
        return nullptr;
    }
}

} // namespace platform
