/*
 * Line keeps the sender's frames in order of start tick, each a start tick and a 10-bit pattern.
 * Send and Idle only append at the end tick, so frames never overlap. Level and NextFallingEdge
 * find a tick's frame by binary search and read the line from its bits. Receive samples the line
 * through them, and Marked turns what it gets into PARMRK bytes.
 */
#include "tests/core/UartModel.h"

#include <algorithm>

namespace uart {

void Line::Send(uint8_t byte, bool stop) {
    // Bit 0 is the start bit (0), bits 1 to 8 hold the byte and bit 9 is the stop bit, so 0x01
    // with a stop bit gives 0x202.
    const auto bits = static_cast<uint16_t>((unsigned{byte} << 1u) | (stop ? 1u << 9u : 0u));
    m_frames.push_back({m_end, bits});
    m_end += 10 * m_bit;
}

void Line::Send(const std::vector<uint8_t>& bytes) {
    for (const uint8_t b : bytes) {
        Send(b);
    }
}

size_t Line::FrameAt(int64_t t) const {
    const auto it = std::upper_bound(m_frames.begin(), m_frames.end(), t,
                                     [](int64_t v, const Frame& f) { return v < f.start; });
    // upper_bound finds the first frame starting after t, so the frame before it is the answer.
    return it == m_frames.begin() ? m_frames.size()
                                  : static_cast<size_t>(it - m_frames.begin()) - 1;
}

bool Line::Level(int64_t t) const {
    const size_t i = FrameAt(t);
    // Between frames and after the last one, the line idles at 1.
    if (i == m_frames.size() || t >= m_frames[i].start + 10 * m_bit) {
        return true;
    }
    const auto k = static_cast<unsigned>((t - m_frames[i].start) / m_bit);
    return ((unsigned{m_frames[i].bits} >> k) & 1u) != 0;
}

int64_t Line::NextFallingEdge(int64_t t) const {
    size_t i = FrameAt(t);
    // Before the first frame, scanning starts at frame 0; otherwise frame i may still hold an edge
    // after t.
    i = i == m_frames.size() ? 0 : i;
    for (; i < m_frames.size(); ++i) {
        const Frame& f = m_frames[i];
        // The level just before the frame: 1, unless the frame before ends right here with a stop
        // bit of 0.
        bool before = true;
        if (i > 0 && m_frames[i - 1].start + 10 * m_bit == f.start) {
            before = ((unsigned{m_frames[i - 1].bits} >> 9u) & 1u) != 0;
        }
        for (unsigned k = 0; k < 10; ++k) {
            const bool level = ((unsigned{f.bits} >> k) & 1u) != 0;
            const int64_t at = f.start + static_cast<int64_t>(k) * m_bit;
            if (before && !level && at > t) {
                return at;
            }
            before = level;
        }
    }
    return -1;
}

std::vector<Received> Receive(const Line& line, int speed, int64_t from, int64_t until) {
    const int64_t bit = BitTicks(speed);
    const int64_t half = bit / 2;
    std::vector<Received> out;
    // Starts one tick early, since NextFallingEdge looks strictly after t and an edge at from
    // counts.
    int64_t t = from - 1;
    for (;;) {
        const int64_t edge = line.NextFallingEdge(t);
        // Stops when the stop bit's sample, at edge plus 9.5 bits, would fall at or past until.
        if (edge < 0 || edge + half + 9 * bit >= until) {
            break;
        }
        const int64_t mid = edge + half;
        if (line.Level(mid)) {
            t = mid; // a false start
            continue;
        }
        unsigned data = 0;
        for (int k = 1; k <= 8; ++k) {
            data |= (line.Level(mid + k * bit) ? 1u : 0u) << (k - 1);
        }
        const int64_t stopAt = mid + 9 * bit;
        Received r;
        r.byte = static_cast<uint8_t>(data);
        r.flag = line.Level(stopAt) ? Flag::None : (data == 0 ? Flag::Break : Flag::Frame);
        r.at = stopAt;
        out.push_back(r);
        t = stopAt;
    }
    return out;
}

std::vector<uint8_t> Marked(const std::vector<Received>& received) {
    std::vector<uint8_t> out;
    for (const Received& r : received) {
        if (r.flag != Flag::None) {
            out.insert(out.end(), {0xFF, 0x00, r.byte});
        } else if (r.byte == 0xFF) {
            // A data byte FF is doubled so that it cannot be read as a mark.
            out.insert(out.end(), {0xFF, 0xFF});
        } else {
            out.push_back(r.byte);
        }
    }
    return out;
}

} // namespace uart
