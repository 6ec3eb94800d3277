/*
 * Opens a pseudo-terminal master in raw mode and keeps its slave's name. Writes to the master
 * reach the port's side, and reads from it return what the monitor transmitted. A second, optional
 * descriptor on the slave lets sendUnblocked learn through FIONREAD when the port's reader has
 * read everything. hangUp closes both descriptors, and the destructor calls it.
 */
#include "tests/support/Pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

TestPty::TestPty() {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        return;
    }
    char name[64];
    if (ptsname_r(m_master, name, sizeof name) != 0) {
        close(m_master);
        m_master = -1;
        return;
    }
    // ptsname_r gives "/dev/pts/N", so dropping the first five characters leaves "pts/N", the form
    // Open takes.
    m_name = std::string(name).substr(5); // drop "/dev/"
    termios t{};
    tcgetattr(m_master, &t);
    // Raw mode keeps the line discipline from translating or echoing the bytes the test sends.
    cfmakeraw(&t);
    tcsetattr(m_master, TCSANOW, &t);
}

TestPty::~TestPty() {
    hangUp();
}

void TestPty::send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN arises only while the master is nonblocking; the poll of up to 100 ms waits
            // for room, then the write is tried again. Any other error drops the rest without
            // notice.
            if (errno == EAGAIN) {
                pollfd p{m_master, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void TestPty::send(const std::string& bytes) {
    send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool TestPty::sendUnblocked(const void* data, size_t size, std::chrono::milliseconds deadline,
                            size_t* pSent) {
    const int flags = fcntl(m_master, F_GETFL);
    fcntl(m_master, F_SETFL, flags | O_NONBLOCK);
    const auto end = std::chrono::steady_clock::now() + deadline;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    bool bTaken = false;
    while (!bTaken && std::chrono::steady_clock::now() < end) {
        const ssize_t n = write(m_master, bytes + sent, size - sent);
        // A failed write (EAGAIN once the pty is full) adds nothing, so sent only grows.
        sent += n > 0 ? static_cast<size_t>(n) : 0;
        // With no watch descriptor queuedForPort returns -1, so bTaken then only means that the
        // pty took every byte.
        bTaken = sent == size && queuedForPort() <= 0;
        if (!bTaken) {
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, sent == size ? 0 : 1, 5); // once all is sent, only a pause
        }
    }
    // Restores the old flags, so that later send() calls block again.
    fcntl(m_master, F_SETFL, flags);
    *pSent = sent;
    return bTaken;
}

std::vector<uint8_t> TestPty::drainTransmitted() {
    std::vector<uint8_t> out;
    for (;;) {
        pollfd p{m_master, POLLIN, 0};
        // A zero timeout never waits: the loop ends as soon as nothing is ready to read.
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) {
            break;
        }
        uint8_t buf[256];
        const ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool TestPty::watchPortSide() {
    if (m_watch < 0) {
        m_watch = open(path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    return m_watch >= 0;
}

int TestPty::queuedForPort() const {
    int n = -1;
    if (m_watch < 0 || ioctl(m_watch, FIONREAD, &n) != 0) {
        return -1;
    }
    return n;
}

void TestPty::hangUp() {
    if (m_watch >= 0) {
        close(m_watch);
        m_watch = -1;
    }
    if (m_master >= 0) {
        close(m_master);
        m_master = -1;
    }
}
