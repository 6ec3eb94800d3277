// The log file's calls on Linux: open(2) with an flock that keeps a second monitor out,
// non-blocking writes that wait for a slow reader, and cutting a file back.
#include "app/LogFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

CLogFile::CLogFile() : m_hWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CLogFile::~CLogFile() {
    Close();
    if (m_hWake >= 0) {
        close(m_hWake);
    }
}

void CLogFile::WakeWaitingWrite() {
    if (m_hWake >= 0) {
        const uint64_t one = 1;
        (void)!write(m_hWake, &one, sizeof one);
    }
}

bool CLogFile::WaitWritable() {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        const auto deadline = m_endDeadline.load();
        int timeout = -1;
        if (deadline != 0) {
            const auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
            if (left <= Clock::duration::zero()) {
                return false;
            }
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        } else if (m_hWake < 0) {
            timeout = 100; // nothing can wake us: look at the deadline now and then
        }
        pollfd fds[3] = {{m_nFd, POLLOUT, 0}, {m_hWake, POLLIN, 0}, {-1, POLLIN, 0}};
        if (deadline == 0) {
            fds[2].fd = m_nEndingFd; // watched, never read: its owner reads it
        }
        const int r = poll(fds, 3, timeout);
        if (r < 0 && errno != EINTR) {
            return true; // cannot wait: let the write itself say what is wrong
        }
        if (r > 0 && fds[0].revents != 0) {
            return true; // room, or an error that the next write reports
        }
        if (r > 0 && (fds[1].revents & POLLIN) != 0) {
            uint64_t value = 0;
            (void)!read(m_hWake, &value, sizeof value);
        }
        if (r > 0 && (fds[2].revents & POLLIN) != 0) {
            EndWithin(kEndGrace);
        }
    }
}

void CLogFile::UseDescriptor(int fd, CLogTerminal* pTerminal) {
    if (m_nFd >= 0) {
        return;
    }
    // A pipe, FIFO or terminal gets a file description of our own that does not block, so that a
    // reader that stops reading cannot hold the program when it is to end (the shared one's flags
    // belong to whoever else uses it). A regular file is written through the descriptor itself,
    // at its own offset.
    struct stat st {};
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            TakeDescriptor(own, true, pTerminal);
            return;
        }
    }
    TakeDescriptor(fd, false, pTerminal);
}

int CLogFile::Open(bool* pInUse) {
    if (m_bLeftAlone) {
        *pInUse = m_bOpenInUse;
        return m_nOpenError;
    }
    *pInUse = false;
    m_nextOpen = std::chrono::steady_clock::now() + kRetryInterval;
    if (m_pOutputs == nullptr) {
        return OpenFailed(ENOENT, false); // no path was ever given
    }
    // Not blocking (the outputs open it so): a FIFO that nobody reads gives ENXIO at once instead
    // of holding us forever. The descriptor stays so: a write that would wait for a FIFO's reader
    // waits in WaitWritable, which gives up once the program is to end and the reader still does
    // not read.
    int openError = 0;
    bool regular = false;
    const int fd = static_cast<int>(m_pOutputs->OpenAppend(m_nOutput, &openError, &regular));
    if (fd < 0) {
        return OpenFailed(openError, false);
    }
    // Another running monitor writing to the same file would interleave with us; its file
    // counts as one that cannot be opened. Readers such as tail -f are not affected. Devices
    // such as /dev/null are shared by nature.
    if (regular && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        *pInUse = error == EWOULDBLOCK;
        return OpenFailed(error, *pInUse);
    }
    // A binary file is emptied only now that it is ours: another monitor's stays as it is.
    if (m_bEmptyOnOpen && regular && ftruncate(fd, 0) != 0) {
        const int error = errno;
        close(fd);
        return OpenFailed(error, false);
    }
    TakeOpenedFile(fd, regular);
    return 0;
}

void CLogFile::Close() {
    if (m_nFd >= 0 && m_bOwnsFd) {
        close(m_nFd);
    }
    m_nFd = -1;
    m_bOwnsFd = false;
    m_bRegular = false;
}

bool CLogFile::FileWasRemoved() const {
    struct stat st {};
    return fstat(m_nFd, &st) == 0 && st.st_nlink == 0;
}

int64_t CLogFile::FileEnd() const {
    return lseek(m_nFd, 0, SEEK_END);
}

int CLogFile::WriteParts(Part* parts, int count, size_t* pDone) {
    iovec iov[kMaxParts];
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        iov[i] = {const_cast<char*>(parts[i].data), parts[i].size};
        total += parts[i].size;
    }
    size_t done = 0;
    int error = 0;
    int at = 0;
    while (done < total) {
        const ssize_t w = writev(m_nFd, iov + at, count - at);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w < 0 && errno == EAGAIN) {
            if (WaitWritable()) {
                continue;
            }
            error = ETIMEDOUT;
            break;
        }
        if (w <= 0) {
            error = w < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(w);
        auto left = static_cast<size_t>(w);
        while (at < count && left >= iov[at].iov_len) {
            left -= iov[at].iov_len;
            ++at;
        }
        if (at < count) {
            iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        }
    }
    *pDone = done;
    return error;
}

bool CLogFile::CutBack(int64_t size) {
    return ftruncate(m_nFd, static_cast<off_t>(size)) == 0;
}
