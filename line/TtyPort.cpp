#include "line/TtyPort.h"

#include "line/Adapter.h"
#include "line/SetSpeed.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tty {
namespace {

void LowerModemLines(int fd) {
    int bits = TIOCM_DTR | TIOCM_RTS;
    // A pseudo-terminal has no modem lines and answers ENOTTY or EINVAL; nothing to lower there.
    (void)ioctl(fd, TIOCMBIC, &bits);
}

int MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return errno;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : errno;
}

// Settings that would transmit (input flow control sends XOFF/XON), drive a modem line, or ask
// for a behaviour that a Linux tty does not offer.
bool Refused(const DCB& d) {
    return d.BaudRate <= 0 || d.fBinary == 0 || d.fInX != 0 || d.fOutxCtsFlow != 0 ||
           d.fOutxDsrFlow != 0 || d.fDsrSensitivity != 0 || d.fDtrControl != DTR_CONTROL_DISABLE ||
           d.fRtsControl != RTS_CONTROL_DISABLE || d.fNull != 0 || d.fErrorChar != 0 ||
           d.fAbortOnError != 0 || d.ByteSize < 5 || d.ByteSize > 8 || d.Parity > EVENPARITY ||
           (d.StopBits != ONESTOPBIT && d.StopBits != TWOSTOPBITS);
}

} // namespace

int OpenExclusive(const std::string& path, int* pFd) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int err = 0;
    if (!isatty(fd)) {
        err = ENOTTY;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Taken before anything else touches the terminal, so that a port held by another
        // monitor keeps its settings.
        err = (errno == EWOULDBLOCK) ? EBUSY : errno;
    } else {
        // The open raised DTR and RTS (the stored settings have a speed); they are lowered
        // before anything else, since each further request to a USB adapter takes a while.
        LowerModemLines(fd);
        if ((err = MakeRaw(fd)) == 0 && ioctl(fd, TIOCEXCL) != 0) {
            err = errno;
        }
    }
    if (err != 0) {
        // The exclusive mode was not set here, so it is not cleared here either: it may be
        // another monitor's. Closing also drops the lock, if it was taken.
        close(fd);
        return err;
    }
    *pFd = fd;
    return 0;
}

int ReadSettings(int fd, DCB* pDcb) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return errno;
    }
    int speed = 0;
    if (const int err = GetLineSpeed(fd, &speed); err != 0) {
        return err;
    }
    DCB d;
    d.BaudRate = speed;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        d.ByteSize = 5;
        break;
    case CS6:
        d.ByteSize = 6;
        break;
    case CS7:
        d.ByteSize = 7;
        break;
    default:
        d.ByteSize = 8;
        break;
    }
    d.Parity =
        (t.c_cflag & PARENB) == 0 ? NOPARITY : ((t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY);
    d.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    d.fParity = (t.c_iflag & INPCK) ? 1u : 0u;
    d.fOutxCtsFlow = (t.c_cflag & CRTSCTS) ? 1u : 0u;
    d.fOutX = (t.c_iflag & IXON) ? 1u : 0u;
    d.fInX = (t.c_iflag & IXOFF) ? 1u : 0u;
    d.XonChar = static_cast<char>(t.c_cc[VSTART]);
    d.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    d.EofChar = static_cast<char>(t.c_cc[VEOF]);
    *pDcb = d;
    return 0;
}

int ApplySettings(int fd, const DCB& dcb) {
    // adapter::ChipRefusesSpeed: the driver would take the speed and read it back as set.
    if (Refused(dcb) || adapter::ChipRefusesSpeed(fd, dcb.BaudRate)) {
        return EINVAL;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return errno;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[dcb.ByteSize - 5];
    if (dcb.Parity != NOPARITY) {
        t.c_cflag |= PARENB | (dcb.Parity == ODDPARITY ? PARODD : 0);
    }
    if (dcb.StopBits == TWOSTOPBITS) {
        t.c_cflag |= CSTOPB;
    }
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
    if (dcb.fParity) {
        t.c_iflag |= INPCK;
    }
    if (dcb.fOutX) {
        t.c_iflag |= IXON; // only holds back our own output, of which there is none
        t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
        t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    }
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        return errno;
    }
    if (const int err = SetLineSpeed(fd, dcb.BaudRate); err != 0) {
        return err;
    }
    LowerModemLines(fd);
    return 0;
}

int PurgeInput(int fd) {
    return tcflush(fd, TCIFLUSH) == 0 ? 0 : errno;
}

int ReadChunks(int fd, const std::function<bool(const uint8_t* pData, size_t nSize)>& onChunk) {
    uint8_t chunk[kChunkSize];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            const auto size = static_cast<size_t>(got);
            if (!onChunk(chunk, size) || size < sizeof chunk) {
                return 0;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            return got == 0 ? EIO : errno;
        }
        return 0;
    }
}

void Release(int fd) {
    (void)ioctl(fd, TIOCNXCL);
    (void)flock(fd, LOCK_UN);
    close(fd);
}

} // namespace tty
