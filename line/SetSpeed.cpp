/*
 * Sets and reads the line speed through termios2, which takes any rate. It falls back to the
 * B-constant calls when the kernel lacks these ioctls.
 */
#include "line/SetSpeed.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

int SetLineSpeed(int fd, int rate) {
    if (rate <= 0) {
        return EINVAL;
    }
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return errno == ENOSYS ? SetStandardLineSpeed(fd, rate) : errno;
    }
    // Both the output bits and the input bits (shifted by IBSHIFT) are switched to BOTHER, so the
    // kernel uses c_ispeed and c_ospeed as given.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(rate);
    tio.c_ospeed = static_cast<speed_t>(rate);
    if (ioctl(fd, TCSETS2, &tio) != 0) {
        return errno;
    }
    termios2 back{};
    if (ioctl(fd, TCGETS2, &back) != 0) {
        return errno;
    }
    // A driver may round the rate, and this read-back catches it.
    if (back.c_ospeed != static_cast<speed_t>(rate) ||
        back.c_ispeed != static_cast<speed_t>(rate)) {
        return EINVAL;
    }
    return 0;
}

int GetLineSpeed(int fd, int* rate) {
    termios2 tio{};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        return errno == ENOSYS ? GetStandardLineSpeed(fd, rate) : errno;
    }
    *rate = static_cast<int>(tio.c_ospeed);
    return 0;
}
