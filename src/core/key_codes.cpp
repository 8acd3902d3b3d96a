/*
 * Maps W3C physical key codes to Windows virtual-key numbers. The numbered families are computed
 * from the code text: KeyA-KeyZ, Digit0-Digit9, Numpad0-Numpad9 and F1-F24 each add an offset to a
 * base. Every other key is found by exact name in a table. virtual_key_of_code covers the first
 * table, and event_virtual_key_of_code falls back to the second table of lock, modifier and media
 * keys. Matching is case-sensitive, so an unknown or differently cased code gives no value.
 */
#include "core/key_codes.hpp"

#include <utility>

#include "core/ascii.hpp"

namespace vt {
namespace {

// Codes of the numbered families (letters, digits, function keys) are handled separately.
constexpr std::pair<std::string_view, std::uint32_t> layout_check_keys[] = {
    {"Backquote", 0xC0},
    {"Backslash", 0xDC},
    {"BracketLeft", 0xDB},
    {"BracketRight", 0xDD},
    {"Comma", 0xBC},
    {"Period", 0xBE},
    {"Slash", 0xBF},
    {"Equal", 0xBB},
    {"Minus", 0xBD},
    {"Quote", 0xDE},
    {"Semicolon", 0xBA},
    {"IntlBackslash", 0xE2},
    {"Backspace", 0x08},
    {"Enter", 0x0D},
    {"NumpadEnter", 0x0D},
    {"Space", 0x20},
    {"Tab", 0x09},
    {"Escape", 0x1B},
    {"Delete", 0x2E},
    {"Insert", 0x2D},
    {"Home", 0x24},
    {"End", 0x23},
    {"PageUp", 0x21},
    {"PageDown", 0x22},
    {"ArrowLeft", 0x25},
    {"ArrowUp", 0x26},
    {"ArrowRight", 0x27},
    {"ArrowDown", 0x28},
    {"NumpadAdd", 0x6B},
    {"NumpadSubtract", 0x6D},
    {"NumpadMultiply", 0x6A},
    {"NumpadDivide", 0x6F},
    {"NumpadDecimal", 0x6E},
};

// Keys the layout check has no use for but key events and key states still name. Where two
// keys share a code (the two keys of each modifier) either reports it.
constexpr std::pair<std::string_view, std::uint32_t> more_event_keys[] = {
    {"CapsLock", 0x14},
    {"NumLock", 0x90},
    {"ScrollLock", 0x91},
    {"Pause", 0x13},
    {"PrintScreen", 0x2C},
    {"ContextMenu", 0x5D},
    {"ShiftLeft", 0x10},
    {"ShiftRight", 0x10},
    {"ControlLeft", 0x11},
    {"ControlRight", 0x11},
    {"AltLeft", 0x12},
    {"AltRight", 0x12},
    {"MetaLeft", 0x5B},
    {"MetaRight", 0x5C},
    {"AudioVolumeMute", 0xAD},
    {"AudioVolumeDown", 0xAE},
    {"AudioVolumeUp", 0xAF},
    {"MediaTrackNext", 0xB0},
    {"MediaTrackPrevious", 0xB1},
    {"MediaStop", 0xB2},
    {"MediaPlayPause", 0xB3},
};

// "F1" .. "F24" without a leading zero.
std::optional<std::uint32_t> function_key_number(std::string_view code) {
    // A length of 2 or 3 limits the number to one or two digits; a '0' right after F refuses "F0"
    // and padded forms such as "F05".
    if (code.size() < 2 || code.size() > 3 || code.front() != 'F' || code[1] == '0')
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : code.substr(1)) {
        // Any non-digit, as in "F1a", fails the whole code.
        if (!is_ascii_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // Two digits can still leave the range: "F25" adds up to 25 and is refused, while "F12" gives
    // 12.
    if (value < 1 || value > 24) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint32_t> virtual_key_of_code(std::string_view code) {
    // Letters need a capital after "Key": "KeyC" gives 0x41 + 2 = 0x43, while "Keyc" matches
    // nothing.
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return 0x41u + static_cast<std::uint32_t>(code[3] - 'A');
    if (code.size() == 6 && code.starts_with("Digit") && is_ascii_digit(code[5]))
        return 0x30u + static_cast<std::uint32_t>(code[5] - '0');
    if (code.size() == 7 && code.starts_with("Numpad") && is_ascii_digit(code[6]))
        return 0x60u + static_cast<std::uint32_t>(code[6] - '0');
    // F1 maps to 0x70, and F24 maps to 0x70 + 23 = 0x87.
    if (auto number = function_key_number(code)) return 0x70u + (*number - 1);
    // The table is scanned linearly by exact name; Enter and NumpadEnter both give 0x0D.
    for (const auto& [name, virtual_key] : layout_check_keys)
        if (name == code) return virtual_key;
    return std::nullopt;
}

// The layout-check set is tried first; "ShiftRight" finds nothing there and gives 0x10 from the
// second table, the same as "ShiftLeft".
std::optional<std::uint32_t> event_virtual_key_of_code(std::string_view code) {
    if (auto virtual_key = virtual_key_of_code(code)) return virtual_key;
    for (const auto& [name, virtual_key] : more_event_keys)
        if (name == code) return virtual_key;
    return std::nullopt;
}

}  // namespace vt
