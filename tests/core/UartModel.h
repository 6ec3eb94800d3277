// A model of a serial line for the tests: bytes sent 8N1 at one speed, with idle gaps, and what an
// 8N1 receiver at another speed makes of them.
//
// The receiver waits for a falling edge (the line going from 1 to 0), then samples at mid-bit of
// its own bit time: the start bit (a 1 there is a false start, and it waits for the next edge),
// eight data bits, least significant first, and the stop bit. A stop bit that reads 0 is a
// framing error, and a frame that reads all 0 is a break. After the stop bit's sample it waits for
// the next falling edge, so after an error the line must go back to 1 first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace uart {

// Time in ticks: every bit and every half bit of the 15 line speeds is a whole number of them.
constexpr int64_t kTicksPerSecond = 354816000; // 2 * 2^11 * 3^2 * 5^3 * 7 * 11

constexpr int64_t BitTicks(int speed) {
    return kTicksPerSecond / speed;
}

enum class Flag { None, Frame, Break };

struct Received {
    uint8_t byte = 0;
    Flag flag = Flag::None;
    int64_t at = 0; // the tick of the stop bit's sample, when the byte is complete
    bool operator==(const Received&) const = default;
};

// The line as a sender at one speed drives it. Idle is 1.
class Line {
public:
    explicit Line(int speed) : m_bit(BitTicks(speed)) {}

    // Appends a frame: start bit, the byte, and a stop bit (stop false makes it 0, as noise may).
    void Send(uint8_t byte, bool stop = true);
    void Send(const std::vector<uint8_t>& bytes);
    // Appends an idle gap.
    void Idle(int64_t ticks) { m_end += ticks; }
    int64_t End() const { return m_end; }

    bool Level(int64_t t) const;
    // The first falling edge after t (strictly), or -1.
    int64_t NextFallingEdge(int64_t t) const;

private:
    struct Frame {
        int64_t start;
        uint16_t bits; // bit k is the level of the frame's k-th bit time (0 start, 9 stop)
    };
    size_t FrameAt(int64_t t) const; // the last frame starting at or before t, or frames.size()

    int64_t m_bit;
    int64_t m_end = 0;
    std::vector<Frame> m_frames;
};

// What a receiver at speed delivers from the line between from and until (the frames that
// complete in that time).
std::vector<Received> Receive(const Line& line, int speed, int64_t from, int64_t until);

// The bytes as the line discipline hands them over with the error marks on (PARMRK): a byte with
// a framing error as FF 00 X, a break as FF 00 00, a data byte FF as FF FF.
std::vector<uint8_t> Marked(const std::vector<Received>& received);

} // namespace uart
