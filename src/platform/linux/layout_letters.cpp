/*
 * Maps letters to X keycodes, and back, by the letters the active layout shows, through a
 * LetterOnKey callback so the rule runs without a display. keycode_of_letter tries the US position
 * first, then scans every keycode. layout_virtual_key uses it in reverse, so a key reports a
 * letter only when keycode_of_letter would pick that same key for it. The GDK overload builds the
 * callback from the display's keymap in the event's group.
 */
#include "platform/linux/layout_letters.hpp"

#include <gdk/gdk.h>

#include <algorithm>
#include <string>

#include "platform/linux/virtual_keys.hpp"
#include "platform/linux/x11_keycodes.hpp"

namespace vt {
namespace {

// X keycodes run from 8 to 255; the scan covers all of them.
constexpr unsigned first_keycode = 8, last_keycode = 255;
constexpr std::uint32_t virtual_key_a = 0x41, virtual_key_z = 0x5A;

// Keysyms of the Latin letters (X11/keysymdef.h): the same numbers as ASCII.
constexpr std::uint32_t keysym_upper_a = 0x41, keysym_upper_z = 0x5A;
constexpr std::uint32_t keysym_lower_a = 0x61, keysym_lower_z = 0x7A;

unsigned us_keycode_of_letter(char letter) {
    return x_keycode_of_code(std::string("Key") + letter).value_or(0);
}

}  // namespace

unsigned keycode_of_letter(char letter, const LetterOnKey& letter_on_key) {
    unsigned us_key = us_keycode_of_letter(letter);
    // Checking the US key first means a letter shown on two keys names the US one.
    if (letter_on_key(us_key) == letter) return us_key;
    for (unsigned keycode = first_keycode; keycode <= last_keycode; ++keycode)
        if (letter_on_key(keycode) == letter) return keycode;
    // No key shows the letter, as in a layout without Latin letters: the US position stands.
    return us_key;
}

std::uint32_t layout_virtual_key(unsigned keycode, const LetterOnKey& letter_on_key) {
    // A key showing 'Q' reports 'Q' only if keycode_of_letter('Q') comes back to this key, so
    // capture and grab pick the same key.
    if (auto shown = letter_on_key(keycode);
        shown && keycode_of_letter(*shown, letter_on_key) == keycode)
        return static_cast<std::uint32_t>(*shown);
    std::uint32_t positional = virtual_key_of_x_keycode(keycode);
    if (positional < virtual_key_a || positional > virtual_key_z) return positional;
    // The US letter of this position, which a layout without it leaves here.
    char us_letter = static_cast<char>(positional);
    // Reached when the key shows no letter, or shows one that names another key. With no Latin
    // letters, the A position gets back its own keycode for 'A' and reports 'A'; if 'A' sits on
    // another key, this one reports 0.
    return keycode_of_letter(us_letter, letter_on_key) == keycode ? positional : 0;
}

std::optional<char> letter_of_keysym(std::uint32_t keysym) {
    if (keysym >= keysym_upper_a && keysym <= keysym_upper_z) return static_cast<char>(keysym);
    if (keysym >= keysym_lower_a && keysym <= keysym_lower_z)
        return static_cast<char>(keysym - (keysym_lower_a - keysym_upper_a));
    return std::nullopt;
}

std::uint32_t layout_virtual_key(const GdkEventKey& event) {
    GdkDisplay* display =
        event.window != nullptr ? gdk_window_get_display(event.window) : gdk_display_get_default();
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    auto letter_on_key = [&](unsigned keycode) -> std::optional<char> {
        GdkKeymapKey* keys = nullptr;
        guint* keyvals = nullptr;
        gint count = 0;
        if (!gdk_keymap_get_entries_for_keycode(keymap, keycode, &keys, &keyvals, &count))
            return std::nullopt;
        // A key with fewer groups than the keyboard wraps the group, XKB's default.
        gint groups = 0;
        for (gint i = 0; i < count; ++i) groups = std::max(groups, keys[i].group + 1);
        std::optional<char> letter;
        for (gint i = 0; i < count && groups > 0; ++i)
            if (keys[i].group == event.group % groups && keys[i].level == 0)
                letter = letter_of_keysym(keyvals[i]);
        // GDK allocates both arrays for the caller, so they are freed on this path.
        g_free(keys);
        g_free(keyvals);
        return letter;
    };
    return layout_virtual_key(event.hardware_keycode, letter_on_key);
}

}  // namespace vt
