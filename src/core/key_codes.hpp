// Core: Windows virtual-key codes of W3C key codes ("KeyA", "Space", "F13"). The shell's
// rules speak virtual keys, as the Windows desktop does; shortcut texts and every desktop's
// key events name physical keys by W3C code. Both sides share this one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vt {

// The virtual key of a W3C code, for the keys the layout check knows: letters, digits,
// F1-F24, the punctuation keys, editing and navigation keys and the numeric keypad.
std::optional<std::uint32_t> virtual_key_of_code(std::string_view code);

// The virtual key a key event reports for a W3C code: the keys above plus the lock keys,
// modifiers (reported by their generic code: Shift 0x10, Ctrl 0x11, Alt 0x12, as Windows
// does in key messages) and media keys. Keys whose virtual key depends on the layout on
// Windows (IntlRo, IntlYen, NumpadComma) have none.
std::optional<std::uint32_t> event_virtual_key_of_code(std::string_view code);

}  // namespace vt
