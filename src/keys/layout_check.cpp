#include "keys/layout_check.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "keys/shortcut.hpp"

namespace vt {
namespace {

constexpr std::uint8_t key_down = 0x80;
constexpr LayoutHandle no_layout = 0;
constexpr LayoutHandle invalid_layout = ~LayoutHandle{0};

std::string conflict_message(std::string_view shortcut) {
    return std::string(shortcut) +
           " types a character on a keyboard layout on this PC (Ctrl+Alt works as AltGr), so it "
           "can't be a shortcut. Press a different combination, for example Ctrl+Alt and an F "
           "key.";
}

// Ctrl+Alt held on the left, as a user pressing the shortcut would; the generic and the
// left-hand codes both, because layouts read either.
KeyboardState ctrl_alt_state(bool shift) {
    KeyboardState state{};
    for (std::uint32_t key : {vk::control, vk::menu, vk::lcontrol, vk::lmenu})
        state[key] = key_down;
    if (shift)
        for (std::uint32_t key : {vk::shift, vk::lshift}) state[key] = key_down;
    return state;
}

bool is_printable(char16_t unit) {
    return unit >= 0x20 && unit != 0x7F;
}

}  // namespace

std::optional<std::string> layout_conflict(KeyboardLayouts& layouts, std::string_view text) {
    auto shortcut = parse_shortcut(text);
    if (!shortcut) return std::nullopt;
    constexpr std::uint8_t ctrl_alt = mod_ctrl | mod_alt;
    if (!shortcut->has_key() || (shortcut->modifiers & ctrl_alt) != ctrl_alt) return std::nullopt;

    // A key the check cannot try is refused rather than waved through.
    auto virtual_key = virtual_key_of_code(shortcut->key);
    if (!virtual_key) return conflict_message(text);

    // The foreground layout is tried first; duplicates among the installed ones cost little
    // and are kept.
    std::vector<LayoutHandle> to_check{layouts.foreground_layout()};
    std::ranges::copy(layouts.installed_layouts(), std::back_inserter(to_check));

    const KeyboardState state = ctrl_alt_state((shortcut->modifiers & mod_shift) != 0);
    for (LayoutHandle layout : to_check) {
        if (layout == no_layout || layout == invalid_layout) continue;
        std::uint32_t scan = layouts.scan_code(*virtual_key, layout);
        std::array<char16_t, 8> typed{};
        int count = layouts.to_unicode(*virtual_key, scan, state, typed, layout);
        if (count < 0) {
            // Type the dead key away so that it does not change the user's next character.
            typed.fill(0);
            layouts.to_unicode(*virtual_key, scan, state, typed, layout);
            return conflict_message(text);
        }
        auto written = std::min(static_cast<std::size_t>(count), typed.size());
        if (std::any_of(typed.begin(), typed.begin() + static_cast<std::ptrdiff_t>(written),
                        is_printable))
            return conflict_message(text);
    }
    return std::nullopt;
}

}  // namespace vt
