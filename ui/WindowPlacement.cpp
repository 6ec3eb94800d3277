/*
 * Packs a window placement into a record of eleven 32-bit fields, low byte first, and reads it
 * back in the same field order. It also pulls a stored placement onto the screens present. A
 * placement that overlaps any screen's whole area is kept as it is; otherwise it moves into the
 * work area of the nearest screen, keeping its size.
 */
#include "ui/WindowPlacement.h"

#include <algorithm>
#include <limits>

namespace {

// Low byte first on every host: 300 (0x12C) becomes the bytes 2C 01 00 00.
void Put(char* p, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>((bits >> (8 * i)) & 0xFFu);
    }
}

int32_t Get(const char* p) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
        // Casting to unsigned char first keeps a byte such as 0xFF from sign-extending over the
        // higher bits.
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
    // A record of any other size gives nothing, so a record of another layout is never read in
    // part.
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

std::optional<WindowPlacement> PlaceOnScreens(const WindowPlacement& placement,
                                              const std::vector<Screen>& screens) {
    const int64_t left = placement.nLeft;
    const int64_t top = placement.nTop;
    const int64_t w = placement.Width();
    const int64_t h = placement.Height();
    const Screen* pNearest = nullptr;
    double nearest = std::numeric_limits<double>::infinity();
    for (const Screen& screen : screens) {
        const ScreenArea& g = screen.whole;
        // Edges are exclusive, so a window whose right edge equals the screen's left edge counts
        // as off that screen.
        if (left < g.x + g.cx && left + w > g.x && top < g.y + g.cy && top + h > g.y) {
            return placement; // on a screen: as stored
        }
        // The gap is zero where the spans overlap: for a screen from 0 to 1920 and a window at
        // 2000, dx is 80.
        const auto dx =
            static_cast<double>(std::max({int64_t{0}, g.x - (left + w), left - (g.x + g.cx)}));
        const auto dy =
            static_cast<double>(std::max({int64_t{0}, g.y - (top + h), top - (g.y + g.cy)}));
        if (dx * dx + dy * dy < nearest) {
            nearest = dx * dx + dy * dy;
            pNearest = &screen;
        }
    }
    // With no screens at all, nothing is returned.
    if (pNearest == nullptr) {
        return std::nullopt;
    }
    const ScreenArea& a = pNearest->work;
    // With a.x 0, a.cx 1920, w 400 and left 2000, min gives 1520 and max keeps 1520; in a narrower
    // work area, max keeps the left edge on screen.
    const int64_t newLeft = std::max(a.x, std::min(left, a.x + a.cx - w));
    const int64_t newTop = std::max(a.y, std::min(top, a.y + a.cy - h));
    WindowPlacement placed = placement;
    placed.nLeft = static_cast<int32_t>(newLeft);
    placed.nTop = static_cast<int32_t>(newTop);
    placed.nRight = static_cast<int32_t>(newLeft + w);
    placed.nBottom = static_cast<int32_t>(newTop + h);
    return placed;
}
