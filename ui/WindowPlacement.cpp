#include "ui/WindowPlacement.h"

namespace {

void Put(char* p, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>((bits >> (8 * i)) & 0xFFu);
    }
}

int32_t Get(const char* p) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        bits |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return static_cast<int32_t>(bits);
}

} // namespace

std::array<char, WindowPlacement::kSize> WindowPlacement::ToBytes() const {
    std::array<char, kSize> bytes{};
    const int32_t fields[] = {nLength, nFlags, nShowCmd, nMinX,  nMinY,  nMaxX,
                              nMaxY,   nLeft,  nTop,     nRight, nBottom};
    for (size_t i = 0; i < std::size(fields); ++i) {
        Put(bytes.data() + 4 * i, fields[i]);
    }
    return bytes;
}

std::optional<WindowPlacement> WindowPlacement::FromBytes(std::string_view bytes) {
    if (bytes.size() != kSize) {
        return std::nullopt;
    }
    const char* p = bytes.data();
    WindowPlacement wp;
    int32_t* fields[] = {&wp.nLength, &wp.nFlags, &wp.nShowCmd, &wp.nMinX,  &wp.nMinY,  &wp.nMaxX,
                         &wp.nMaxY,   &wp.nLeft,  &wp.nTop,     &wp.nRight, &wp.nBottom};
    for (size_t i = 0; i < std::size(fields); ++i) {
        *fields[i] = Get(p + 4 * i);
    }
    return wp;
}
