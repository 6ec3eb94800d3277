// Any line speed in bit/s, including those without a B-constant (14400, 56000, 128000, 256000).
// Kept apart because the kernel's termios2 header cannot share a file with <termios.h>.
#pragma once

// Sets input and output speed to rate and reads it back; returns 0 or an errno value.
// A rate of 0 or less is refused with EINVAL (it would hang up the line); a rate that the
// driver does not take exactly gives EINVAL too.
int SetLineSpeed(int fd, int rate);

// The current output speed in bit/s; returns 0 or an errno value.
int GetLineSpeed(int fd, int* rate);

// Where the kernel has no termios2 ioctls (ENOSYS: user-mode emulators such as qemu-user 7.2
// lack them; Linux itself has them), the speeds above fall back to these,
// which take only the rates with a B-constant (EINVAL for 14400, say). SetSpeedTermios.cpp.
int SetStandardLineSpeed(int fd, int rate);
int GetStandardLineSpeed(int fd, int* rate);
