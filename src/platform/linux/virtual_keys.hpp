// Linux adapters: Windows virtual-key codes of the physical keys, named by their X keycode.
// The core speaks virtual keys; the X server speaks keycodes, which with the evdev driver
// name the physical key whatever layout is active. So a virtual key here means the key at
// that position on a US keyboard. Letters are the exception where a layout is known: they
// follow the layout, as on Windows (layout_letters.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/key_codes.hpp"

namespace vt {

// The virtual key of an X keycode as a key event reports it; 0 for a key without one.
std::uint32_t virtual_key_of_x_keycode(unsigned keycode);

// Every X keycode a virtual key stands for, the main key first: both Shift keys for 0x10,
// only the left one for 0xA0, both Enter keys for 0x0D. Empty for an unknown virtual key.
std::vector<unsigned> x_keycodes_of_virtual_key(std::uint32_t virtual_key);

}  // namespace vt
