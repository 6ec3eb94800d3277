// Undoing the line discipline's error marks (PARMRK): a byte received with a framing or parity
// error arrives as FF 00 X, a break as FF 00 00, and a data byte FF as FF FF. The decoder must
// see exactly the data bytes, so the marks are taken out before it sees a byte, and each one is
// reported just before the byte that it marks.
//
// A break delivers the byte 00, as it does with the marks off: the line discipline cannot tell a
// break from a 00 byte with a framing error (both arrive as FF 00 00), and the decoder sees the
// same bytes in both modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CErrorMarkDecoder {
public:
    // Forgets a mark that was cut off: call when a new stream begins.
    void Reset() { m_state = State::Data; }

    // Takes the next bytes of the marked stream; a mark may be split across calls. Calls
    // onMark(x, isBreak) before the data byte x of a mark, and onByte(b) for every data byte, in
    // order. Returns the number of data bytes.
    template <class OnByte, class OnMark>
    size_t Feed(const uint8_t* data, size_t size, OnByte&& onByte, OnMark&& onMark) {
        size_t delivered = 0;
        for (size_t i = 0; i < size; ++i) {
            const uint8_t b = data[i];
            switch (m_state) {
            case State::Data:
                if (b == 0xFF) {
                    m_state = State::AfterFF;
                } else {
                    onByte(b);
                    ++delivered;
                }
                break;
            case State::AfterFF:
                if (b == 0x00) {
                    m_state = State::AfterFF00;
                } else if (b == 0xFF) {
                    m_state = State::Data;
                    onByte(b);
                    ++delivered;
                } else {
                    // No mark begins like this; with the marks switched on it does not occur.
                    // Both bytes are data.
                    m_state = State::Data;
                    onByte(uint8_t{0xFF});
                    onByte(b);
                    delivered += 2;
                }
                break;
            case State::AfterFF00:
                m_state = State::Data;
                onMark(b, b == 0x00);
                onByte(b);
                ++delivered;
                break;
            }
        }
        return delivered;
    }

private:
    enum class State : uint8_t { Data, AfterFF, AfterFF00 };
    State m_state = State::Data;
};

// The log line written before a marked byte: ">>>>> hh:mm:ss.mmm Line error at byte 0xXX\n", or
// ">>>>> hh:mm:ss.mmm Line break\n", at the current local time.
std::u16string FormatErrorMarkLine(uint8_t byte, bool isBreak);
