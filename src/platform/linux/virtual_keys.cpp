#include "platform/linux/virtual_keys.hpp"

#include <utility>

#include "platform/linux/x11_keycodes.hpp"

namespace vt {
namespace {

// The virtual key each physical key reports in key events. Where two keys share a code
// (both Enter keys, the two keys of each modifier) the main one comes first. Keys whose
// virtual key depends on the layout on Windows (IntlRo, IntlYen, NumpadComma) have none.
constexpr std::pair<std::string_view, std::uint32_t> event_keys[] = {
    {"KeyA", 0x41},
    {"KeyB", 0x42},
    {"KeyC", 0x43},
    {"KeyD", 0x44},
    {"KeyE", 0x45},
    {"KeyF", 0x46},
    {"KeyG", 0x47},
    {"KeyH", 0x48},
    {"KeyI", 0x49},
    {"KeyJ", 0x4A},
    {"KeyK", 0x4B},
    {"KeyL", 0x4C},
    {"KeyM", 0x4D},
    {"KeyN", 0x4E},
    {"KeyO", 0x4F},
    {"KeyP", 0x50},
    {"KeyQ", 0x51},
    {"KeyR", 0x52},
    {"KeyS", 0x53},
    {"KeyT", 0x54},
    {"KeyU", 0x55},
    {"KeyV", 0x56},
    {"KeyW", 0x57},
    {"KeyX", 0x58},
    {"KeyY", 0x59},
    {"KeyZ", 0x5A},
    {"Digit0", 0x30},
    {"Digit1", 0x31},
    {"Digit2", 0x32},
    {"Digit3", 0x33},
    {"Digit4", 0x34},
    {"Digit5", 0x35},
    {"Digit6", 0x36},
    {"Digit7", 0x37},
    {"Digit8", 0x38},
    {"Digit9", 0x39},
    {"F1", 0x70},
    {"F2", 0x71},
    {"F3", 0x72},
    {"F4", 0x73},
    {"F5", 0x74},
    {"F6", 0x75},
    {"F7", 0x76},
    {"F8", 0x77},
    {"F9", 0x78},
    {"F10", 0x79},
    {"F11", 0x7A},
    {"F12", 0x7B},
    {"F13", 0x7C},
    {"F14", 0x7D},
    {"F15", 0x7E},
    {"F16", 0x7F},
    {"F17", 0x80},
    {"F18", 0x81},
    {"F19", 0x82},
    {"F20", 0x83},
    {"F21", 0x84},
    {"F22", 0x85},
    {"F23", 0x86},
    {"F24", 0x87},
    {"Numpad0", 0x60},
    {"Numpad1", 0x61},
    {"Numpad2", 0x62},
    {"Numpad3", 0x63},
    {"Numpad4", 0x64},
    {"Numpad5", 0x65},
    {"Numpad6", 0x66},
    {"Numpad7", 0x67},
    {"Numpad8", 0x68},
    {"Numpad9", 0x69},
    {"NumpadMultiply", 0x6A},
    {"NumpadAdd", 0x6B},
    {"NumpadSubtract", 0x6D},
    {"NumpadDecimal", 0x6E},
    {"NumpadDivide", 0x6F},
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
    {"Tab", 0x09},
    {"Enter", 0x0D},
    {"NumpadEnter", 0x0D},
    {"Escape", 0x1B},
    {"Space", 0x20},
    {"PageUp", 0x21},
    {"PageDown", 0x22},
    {"End", 0x23},
    {"Home", 0x24},
    {"ArrowLeft", 0x25},
    {"ArrowUp", 0x26},
    {"ArrowRight", 0x27},
    {"ArrowDown", 0x28},
    {"Insert", 0x2D},
    {"Delete", 0x2E},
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

// Virtual keys that name one side of a modifier. Key events never report them; key
// states are asked for them. AltRight is the physical key right of the space bar, whether
// the layout makes it Alt_R or ISO_Level3_Shift (AltGr): on Windows it is VK_RMENU either way.
constexpr std::pair<std::string_view, std::uint32_t> sided_keys[] = {
    {"ShiftLeft", 0xA0},    {"ShiftRight", 0xA1}, {"ControlLeft", 0xA2},
    {"ControlRight", 0xA3}, {"AltLeft", 0xA4},    {"AltRight", 0xA5},
};

}  // namespace

std::optional<std::uint32_t> event_virtual_key_of_code(std::string_view code) {
    for (const auto& [name, virtual_key] : event_keys)
        if (name == code) return virtual_key;
    return std::nullopt;
}

std::uint32_t virtual_key_of_x_keycode(unsigned keycode) {
    auto code = code_of_x_keycode(keycode);
    if (!code) return 0;
    return event_virtual_key_of_code(*code).value_or(0);
}

std::vector<unsigned> x_keycodes_of_virtual_key(std::uint32_t virtual_key) {
    std::vector<unsigned> keycodes;
    auto add = [&](std::string_view code) {
        if (auto keycode = x_keycode_of_code(code)) keycodes.push_back(*keycode);
    };
    for (const auto& [name, key] : event_keys)
        if (key == virtual_key) add(name);
    for (const auto& [name, key] : sided_keys)
        if (key == virtual_key) add(name);
    return keycodes;
}

}  // namespace vt
