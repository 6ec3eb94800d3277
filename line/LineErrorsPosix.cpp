// The driver's error counters and the error marks of a Linux tty.
#include "line/LineErrors.h"

#include <cerrno>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace tty {

int ReadErrorCounts(int fd, LineErrorCounts* pCounts) {
    serial_icounter_struct ic{};
    if (ioctl(fd, TIOCGICOUNT, &ic) != 0) {
        return errno;
    }
    pCounts->nFrame = ic.frame;
    pCounts->nParity = ic.parity;
    pCounts->nOverrun = ic.overrun;
    pCounts->nBufferOverrun = ic.buf_overrun;
    pCounts->nBreak = ic.brk;
    return 0;
}

int MarkErrors(int fd) {
    // Taken after the speed was set, so that the termios carries it (BOTHER) and keeps it.
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return errno;
    }
    t.c_iflag |= INPCK | PARMRK;
    t.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | IGNBRK | BRKINT);
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : errno;
}

} // namespace tty
