// The bytes and sizes of the scoreboard line's framing: a "~~" header, "}^" and "}]" escapes, a
// closing "~", at most 4098 bytes a packet.
#pragma once

#include <cstdint>

namespace framing {

constexpr uint8_t kTilde = 0x7E;   // "~": header and end of packet
constexpr uint8_t kBrace = 0x7D;   // "}": first half of an escape pair
constexpr uint8_t kCaret = 0x5E;   // "}^" stands for "~"
constexpr uint8_t kBracket = 0x5D; // "}]" stands for "}"
constexpr int kHeaderLength = 2;
constexpr int kMaxLength = 4098;

} // namespace framing
