// Linux adapters: which physical key a letter of a shortcut names. X keycodes name
// positions, but a user who presses the key labelled A on a French keyboard means "A", and
// Windows, whose letter virtual keys follow the layout, agrees. So a letter names the key
// that shows it in the layout in use; the capture writes the letter a key shows, and the
// grab takes the key that letter names, one rule for both so the two never disagree. Keys
// other than letters stay positional, as their Windows virtual keys are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

struct _GdkEventKey;
using GdkEventKey = _GdkEventKey;

namespace vt {

// The letter 'A'…'Z' a key shows at its first level in the layout in use, if it shows one.
using LetterOnKey = std::function<std::optional<char>(unsigned keycode)>;

// The X keycode the letter names: the key showing it, the US key of that name first when it
// does; the US key when no key shows the letter (a layout without Latin letters), as on
// Windows. `letter` is 'A'…'Z'.
unsigned keycode_of_letter(char letter, const LetterOnKey& letter_on_key);

// The Windows virtual key a key event of this keycode reports. A key showing a letter
// reports that letter when the letter names this very key; a letter position whose letter
// the layout puts on another key reports none (0), so that nothing written from it would
// name a different key; every other key reports its positional virtual key.
std::uint32_t layout_virtual_key(unsigned keycode, const LetterOnKey& letter_on_key);

// The letter a keysym of the first level is, upper-cased: 'A'…'Z' or none.
std::optional<char> letter_of_keysym(std::uint32_t keysym);

// layout_virtual_key for a GTK key event, in the group the event was typed in, from GDK's
// copy of the keymap.
std::uint32_t layout_virtual_key(const GdkEventKey& event);

}  // namespace vt
