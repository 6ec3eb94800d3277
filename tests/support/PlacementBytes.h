// The "Pos" setting as a test stores it: the 44 bytes of the placement record of a window at
// left, top of width × height, in the given show state.
#pragma once

#include "ui/WindowPlacement.h"

#include <string>

inline std::string PlacementBytes(int32_t left, int32_t top, int32_t width, int32_t height,
                                  int32_t show = WindowPlacement::kShowNormal) {
    WindowPlacement wp;
    wp.nShowCmd = show;
    wp.nLeft = left;
    wp.nTop = top;
    wp.nRight = left + width;
    wp.nBottom = top + height;
    const auto bytes = wp.ToBytes();
    return {bytes.data(), bytes.size()};
}
