// The window placement as it is stored in the "Pos" setting: 44 bytes, eleven little-endian
// 32-bit fields: length (44), flags (0), show state (1 normal, 2 minimized), minimized position
// (-1, -1), maximized position (-1, -1), and the normal rectangle as left, top, right, bottom in
// screen coordinates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct WindowPlacement {
    static constexpr size_t kSize = 44;
    static constexpr int32_t kShowNormal = 1;
    static constexpr int32_t kShowMinimized = 2;

    int32_t nLength = kSize;
    int32_t nFlags = 0;
    int32_t nShowCmd = kShowNormal;
    int32_t nMinX = -1;
    int32_t nMinY = -1;
    int32_t nMaxX = -1;
    int32_t nMaxY = -1;
    int32_t nLeft = 0;
    int32_t nTop = 0;
    int32_t nRight = 0;
    int32_t nBottom = 0;

    // Width and height of the normal rectangle; 64 bits, so that no stored value overflows.
    int64_t Width() const { return int64_t{nRight} - nLeft; }
    int64_t Height() const { return int64_t{nBottom} - nTop; }

    std::array<char, kSize> ToBytes() const;
    // The record in bytes, or nothing when they are not exactly 44.
    static std::optional<WindowPlacement> FromBytes(std::string_view bytes);
};

// An area of the desktop in screen coordinates.
struct ScreenArea {
    int64_t x = 0;
    int64_t y = 0;
    int64_t cx = 0;
    int64_t cy = 0;
};

// A screen: its whole area, and the part of it that windows may take (without panels and bars).
struct Screen {
    ScreenArea whole;
    ScreenArea work;
};

// The placement with its normal rectangle where the window goes among screens: as stored when
// it overlaps one of them; otherwise (say a monitor was unplugged) pulled onto the work area of
// the nearest one, moved as little as it takes. Nothing when there is no screen.
std::optional<WindowPlacement> PlaceOnScreens(const WindowPlacement& placement,
                                              const std::vector<Screen>& screens);
