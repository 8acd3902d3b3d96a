#pragma once
// Tray: the 32 x 32 icon image, drawn from scratch on every refresh from the displayed
// status and the unread count. No image files: a dark rounded tile, a microphone, a
// status mark in the lower right corner and a count badge in the upper right corner.

#include <array>
#include <cstdint>

#include "state/tray_status.hpp"

namespace vt {

inline constexpr int tray_icon_size = 32;

// Straight (not premultiplied) RGBA, 4 bytes per pixel, rows from top to bottom.
using TrayImage = std::array<uint8_t, tray_icon_size * tray_icon_size * 4>;

// Pure: identical inputs give byte-identical images. An unread count above 9 shows "9+".
TrayImage draw_tray_icon(DisplayedStatus status, uint32_t unread);

}  // namespace vt
