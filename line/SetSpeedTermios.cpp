/*
 * Fallback through the B-constants. kConstants maps each rate in bit/s to its constant, and both
 * lookup directions go through it, so a rate missing from the table can be neither set nor
 * reported.
 */
#include "line/SetSpeed.h"

#include <array>
#include <cerrno>
#include <termios.h>
#include <utility>

namespace {

constexpr std::array<std::pair<int, speed_t>, 29> kConstants = {{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {4000000, B4000000},
}};

} // namespace

int SetStandardLineSpeed(int fd, int rate) {
    const speed_t* constant = nullptr;
    for (const auto& [r, c] : kConstants) {
        if (r == rate) {
            constant = &c;
        }
    }
    if (constant == nullptr) {
        return EINVAL;
    }
    termios tio{};
    // tcsetattr reports success when any part of the change took effect, so the speed is read back
    // afterwards.
    if (tcgetattr(fd, &tio) != 0 || cfsetispeed(&tio, *constant) != 0 ||
        cfsetospeed(&tio, *constant) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
        return errno;
    }
    int back = 0;
    if (const int e = GetStandardLineSpeed(fd, &back); e != 0) {
        return e;
    }
    return back == rate ? 0 : EINVAL;
}

int GetStandardLineSpeed(int fd, int* rate) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return errno;
    }
    const speed_t constant = cfgetospeed(&tio);
    for (const auto& [r, c] : kConstants) {
        if (c == constant) {
            *rate = r;
            return 0;
        }
    }
    *rate = 0;
    return 0;
}
