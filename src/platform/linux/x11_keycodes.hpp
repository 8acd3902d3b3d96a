// X keycodes of the keys the shell names by their W3C `code` value. X servers with the
// evdev driver (Xorg, Xvfb, XWayland) number a key as its Linux input code plus 8.
#pragma once

#include <optional>
#include <string_view>

namespace vt {

std::optional<unsigned> x_keycode_of_code(std::string_view code);
std::optional<std::string_view> code_of_x_keycode(unsigned keycode);

}  // namespace vt
