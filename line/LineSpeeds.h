// The line speeds that the monitor offers, in bit/s, in the order in which they are listed.
#pragma once

#include <array>

inline constexpr std::array<int, 15> kLineSpeeds = {110,   300,   600,    1200,   2400,
                                                    4800,  9600,  14400,  19200,  38400,
                                                    56000, 57600, 115200, 128000, 256000};
