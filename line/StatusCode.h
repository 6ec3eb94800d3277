// Status codes: 0 for success, otherwise the platform's error number wrapped as
// (e & 0xFFFF) | 0x80070000, so ENOENT gives 0x80070002, EACCES 0x8007000D, EBUSY 0x80070010.
// The low bits are errno values; never compare them with another platform's error constants.
#pragma once

#include <cstdint>

constexpr int32_t StatusFromErrno(int e) {
    return e <= 0 ? e : static_cast<int32_t>((static_cast<uint32_t>(e) & 0xFFFFu) | 0x80070000u);
}

#ifdef _WIN32
// On Windows the platform's error number is the one GetLastError gives; the rule is the same.
constexpr int32_t StatusFromWin32(unsigned long e) {
    return StatusFromErrno(static_cast<int>(e));
}
#endif

// The errno inside a status code of the form above, or 0 when the code is not one.
constexpr int ErrnoFromStatus(int32_t code) {
    const auto bits = static_cast<uint32_t>(code);
    return (bits & 0xFFFF0000u) == 0x80070000u ? static_cast<int>(bits & 0xFFFFu) : 0;
}
