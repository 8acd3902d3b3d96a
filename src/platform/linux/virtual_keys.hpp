// Linux adapters: Windows virtual-key codes of the physical keys, named by their X keycode.
// The core speaks virtual keys; the X server speaks keycodes, which with the evdev driver
// name the physical key whatever layout is active. So a virtual key here always means the
// key at that position on a US keyboard, the same key the global shortcuts grab.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vt {

// The virtual key a key event reports for a W3C code: modifiers report their generic
// code (Shift 0x10, Ctrl 0x11, Alt 0x12) as Windows does in key messages.
std::optional<std::uint32_t> event_virtual_key_of_code(std::string_view code);

// The virtual key of an X keycode as a key event reports it; 0 for a key without one.
std::uint32_t virtual_key_of_x_keycode(unsigned keycode);

// Every X keycode a virtual key stands for, the main key first: both Shift keys for 0x10,
// only the left one for 0xA0, both Enter keys for 0x0D. Empty for an unknown virtual key.
std::vector<unsigned> x_keycodes_of_virtual_key(std::uint32_t virtual_key);

}  // namespace vt
