#include "cli/Platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

ClosedStreams SetUpProcess() {
    // A descriptor that the program was started without would be taken by the next one it makes
    // (the signal descriptor, say), and text meant for standard output would go there.
    ClosedStreams closed;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (held >= 0 && held != fd) {
                dup2(held, fd);
                close(held);
            }
            closed.bStdin = closed.bStdin || fd == STDIN_FILENO;
            closed.bStdout = closed.bStdout || fd == STDOUT_FILENO;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN); // it asks for the log to be opened anew: never an end
    return closed;
}

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::string ProgramName(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

Waitable InstallEndRequest() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        // Nobody would hear them: leave the signals their default action, so that they still
        // end the program.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    return fd;
}

bool EndRequested(Waitable request) {
    signalfd_siginfo info{};
    return read(static_cast<int>(request), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

Waitable InstallReopenRequest() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    // Without a descriptor it stays ignored: it must never end a monitor. An ignored signal
    // would not be queued for the descriptor.
    std::signal(SIGUSR1, fd >= 0 ? SIG_DFL : SIG_IGN);
    return fd >= 0 ? fd : kNone;
}

bool ReopenRequested(Waitable request) {
    bool bAsked = false;
    signalfd_siginfo info{};
    while (request != kNone && read(static_cast<int>(request), &info, sizeof info) ==
                                   static_cast<ssize_t>(sizeof info)) {
        bAsked = true;
    }
    return bAsked;
}

int EndRequestDescriptor(Waitable request) {
    return static_cast<int>(request);
}

CWakeup::CWakeup() : m_handle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeup::~CWakeup() {
    if (m_handle >= 0) {
        close(static_cast<int>(m_handle));
    }
}

void CWakeup::Raise() {
    const uint64_t one = 1;
    (void)!write(static_cast<int>(m_handle), &one, sizeof one);
}

void CWakeup::Take() {
    uint64_t value = 0;
    (void)!read(static_cast<int>(m_handle), &value, sizeof value); // nothing there is fine
}

unsigned WaitAny(const Waitable* waitables, size_t count, int timeoutMs) {
    pollfd fds[8];
    count = count < 8 ? count : 8;
    for (size_t i = 0; i < count; ++i) {
        fds[i] = {static_cast<int>(waitables[i]), POLLIN, 0};
    }
    if (poll(fds, count, timeoutMs) <= 0) {
        return 0;
    }
    unsigned ready = 0;
    for (size_t i = 0; i < count; ++i) {
        if (fds[i].revents != 0) {
            ready |= 1u << i;
        }
    }
    return ready;
}

bool IsTerminal(int fd) {
    return isatty(fd) != 0;
}

void WriteStderr(std::string_view text) {
    (void)!write(STDERR_FILENO, text.data(), text.size());
}

CInput::~CInput() {
    if (m_bOwned) {
        close(static_cast<int>(m_handle));
    }
}

int CInput::Open(const std::string& path) {
    int fd = STDIN_FILENO;
    if (path != "-") {
        // Not blocking: a FIFO without a writer would hold open() until one came, deaf to the
        // end request. Opened so, it waits in the replay's loop instead, where a signal ends it;
        // a FIFO reports no hang-up before its first writer has come and gone.
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        m_bOwned = true;
    }
    m_handle = fd;
    struct stat st {};
    m_bRegular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    m_nSize = m_bRegular ? st.st_size : 0;
    return 0;
}

Waitable CInput::ReadyWaitable() const {
    // A pipe or a terminal may stay silent for ever: the loop waits for it, a signal or the log.
    return m_bRegular ? kNone : m_handle;
}

long long CInput::Read(void* buffer, size_t size, int* pError, bool* pRetry) {
    const ssize_t n = read(static_cast<int>(m_handle), buffer, size);
    *pRetry = n < 0 && (errno == EINTR || errno == EAGAIN);
    if (n < 0) {
        *pError = errno;
    }
    return n;
}

CCaptureFifo::~CCaptureFifo() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

int CCaptureFifo::Open(CRunOutputs& outputs, CRunOutputs::Id id, Waitable endRequest) {
    // Not blocking: a blocking open would wait for the reader through every signal, since they
    // are blocked and read from a descriptor. Until the reader is there, the open says ENXIO.
    for (;;) {
        int error = 0;
        m_fd = static_cast<int>(outputs.OpenFifo(id, &error));
        if (m_fd >= 0) {
            return 0;
        }
        if (error != ENXIO && error != EINTR) {
            return error;
        }
        if ((WaitAny(&endRequest, 1, 10) & 1u) != 0 && EndRequested(endRequest)) {
            return 0;
        }
    }
}

Waitable CCaptureFifo::ReaderGone() const {
    // A FIFO's writing end turns ready (POLLERR) once its reader has gone: WaitAny takes it so.
    return m_fd;
}

bool CCaptureFifo::IsReaderGone() const {
    pollfd p{m_fd, 0, 0};
    return m_fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLERR) != 0;
}

std::string PortDevicePath(const std::string& port) {
    return "/dev/" + port;
}

int LockStdoutFile() {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    // A file description of our own: one shared with another monitor started with the same
    // standard output (a shell's redirection) would share its lock too. A file that we may
    // write only through the descriptor we were given (sudo -u, say) is locked through that.
    const int fd = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno != EACCES && errno != EPERM) {
        return errno;
    }
    if (flock(fd >= 0 ? fd : STDOUT_FILENO, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return error;
    }
    return 0; // the descriptor stays open, and the lock with it
}

std::string PortName(std::string port, std::string* pProblem) {
    if (port.rfind("/dev/", 0) == 0) {
        port.erase(0, 5);
    }
    bool inside = !port.empty() && port.front() != '/';
    for (size_t start = 0; inside && start <= port.size();) {
        size_t end = port.find('/', start);
        if (end == std::string::npos) {
            end = port.size();
        }
        inside = port.compare(start, end - start, "..") != 0;
        start = end + 1;
    }
    if (!inside) {
        *pProblem =
            "PORT must be a name under /dev (ttyUSB0, serial/by-id/...), not '" + port + "'";
        return port;
    }
    // The pseudo-terminal multiplexer makes a new pty at every open, which nobody writes to.
    struct stat st {};
    if (stat(("/dev/" + port).c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 &&
        minor(st.st_rdev) == 2) {
        *pProblem = "/dev/" + port +
                    " is refused as a port: it opens a new pty that nobody writes to; give the "
                    "pty's other end (pts/N) instead";
    }
    return port;
}

const char* LowLatencyRefusal() {
    return nullptr;
}

const char* PortAdvice(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return "add yourself to the dialout group (sudo usermod -aG dialout $USER) and log in "
               "again";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "'varum2mon --list' shows the serial ports that are present";
    case EBUSY:
        return "another monitor or program holds the port; end it first";
    case ENOTTY:
        return "PORT must be a serial port";
    case EINVAL:
        return "the port does not take this speed: choose another --speed";
    default:
        return nullptr;
    }
}

} // namespace platform
