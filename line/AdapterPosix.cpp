/*
 * Reads what sysfs tells of a serial port's adapter and asks its driver for low latency through
 * the serial ioctls. DeviceFolder turns the descriptor's device number into its /sys/dev/char
 * folder. LatencyTimerMs reads latency_timer there, and DriverName resolves the driver link there.
 * ChipRefusesSpeed checks that driver name only for rates below the lowest FTDI rate.
 */
#include "line/Adapter.h"

#include <cerrno>
#include <climits>
#include <fstream>
#include <linux/serial.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace adapter {
namespace {

// The sysfs folder of the device behind the open character device fd, or "".
std::string DeviceFolder(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return {};
    }
    // A device numbered 4:64 maps to /sys/dev/char/4:64/device.
    return "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
           std::to_string(minor(st.st_rdev)) + "/device";
}

std::string DriverName(int fd) {
    const std::string folder = DeviceFolder(fd);
    if (folder.empty()) {
        return {};
    }
    char target[PATH_MAX];
    // readlink adds no NUL, so its returned length builds the string. A link ending in
    // ".../drivers/ftdi_sio" yields "ftdi_sio".
    const ssize_t n = readlink((folder + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return {};
    }
    const std::string link(target, static_cast<size_t>(n));
    return link.substr(link.find_last_of('/') + 1);
}

constexpr int kFtdiLowestRate = 183;

} // namespace

int LatencyTimerMs(int fd) {
    const std::string folder = DeviceFolder(fd);
    if (folder.empty()) {
        return -1;
    }
    std::ifstream in(folder + "/latency_timer");
    int ms = -1;
    if (!(in >> ms) || ms < 0) {
        return -1;
    }
    return ms;
}

int SetLowLatency(int fd) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        return errno;
    }
    constexpr int kLowLatency = ASYNC_LOW_LATENCY;
    // When the flag is already set, 0 is returned without a second ioctl.
    if ((ss.flags & kLowLatency) != 0) {
        return 0;
    }
    ss.flags |= kLowLatency;
    return ioctl(fd, TIOCSSERIAL, &ss) == 0 ? 0 : errno;
}

bool ChipRefusesSpeed(int fd, int nRate) {
    // The rate test comes first, so sysfs is read only for rates below 183.
    return nRate < kFtdiLowestRate && DriverName(fd) == "ftdi_sio";
}

} // namespace adapter
