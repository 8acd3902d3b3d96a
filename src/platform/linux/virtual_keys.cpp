#include "platform/linux/virtual_keys.hpp"

#include <utility>

#include "core/key_codes.hpp"
#include "platform/linux/x11_keycodes.hpp"

namespace vt {
namespace {

// X keycodes are 8..255.
constexpr unsigned first_keycode = 8, last_keycode = 255;

// Virtual keys that name one side of a modifier. Key events never report them; key
// states are asked for them. AltRight is the physical key right of the space bar, whether
// the layout makes it Alt_R or ISO_Level3_Shift (AltGr): on Windows it is VK_RMENU either way.
constexpr std::pair<std::string_view, std::uint32_t> sided_keys[] = {
    {"ShiftLeft", 0xA0},    {"ShiftRight", 0xA1}, {"ControlLeft", 0xA2},
    {"ControlRight", 0xA3}, {"AltLeft", 0xA4},    {"AltRight", 0xA5},
};

}  // namespace

std::uint32_t virtual_key_of_x_keycode(unsigned keycode) {
    auto code = code_of_x_keycode(keycode);
    if (!code) return 0;
    return event_virtual_key_of_code(*code).value_or(0);
}

std::vector<unsigned> x_keycodes_of_virtual_key(std::uint32_t virtual_key) {
    std::vector<unsigned> keycodes;
    if (virtual_key == 0) return keycodes;  // what keys without a virtual key report
    auto add = [&](std::string_view code) {
        if (auto keycode = x_keycode_of_code(code)) keycodes.push_back(*keycode);
    };
    // In keycode order, which puts the main key of a shared code first.
    for (unsigned keycode = first_keycode; keycode <= last_keycode; ++keycode)
        if (virtual_key_of_x_keycode(keycode) == virtual_key) keycodes.push_back(keycode);
    for (const auto& [name, key] : sided_keys)
        if (key == virtual_key) add(name);
    return keycodes;
}

}  // namespace vt
