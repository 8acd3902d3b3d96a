/*
 * Translates between W3C `code` key names and X keycodes using one table of Linux input codes: the
 * X keycode is the input code plus the evdev offset of 8. Both lookups scan the whole table in
 * order and return nothing for a name or keycode it does not hold. For example, "KeyA" maps to
 * KEY_A (30), which gives X keycode 38, and keycode 38 maps back to "KeyA".
 */
#include "platform/linux/x11_keycodes.hpp"

#include <linux/input-event-codes.h>

#include <array>
#include <utility>

namespace vt {
namespace {

// Linux input codes; the X keycode is the code plus 8.
constexpr unsigned evdev_offset = 8;

// Pairs each `code` name with its Linux input code, and any key absent here has no X keycode in
// either direction. If two names shared an input code, code_of_x_keycode would return the earlier
// one.
constexpr std::pair<std::string_view, unsigned> input_codes[] = {
    {"KeyA", KEY_A},
    {"KeyB", KEY_B},
    {"KeyC", KEY_C},
    {"KeyD", KEY_D},
    {"KeyE", KEY_E},
    {"KeyF", KEY_F},
    {"KeyG", KEY_G},
    {"KeyH", KEY_H},
    {"KeyI", KEY_I},
    {"KeyJ", KEY_J},
    {"KeyK", KEY_K},
    {"KeyL", KEY_L},
    {"KeyM", KEY_M},
    {"KeyN", KEY_N},
    {"KeyO", KEY_O},
    {"KeyP", KEY_P},
    {"KeyQ", KEY_Q},
    {"KeyR", KEY_R},
    {"KeyS", KEY_S},
    {"KeyT", KEY_T},
    {"KeyU", KEY_U},
    {"KeyV", KEY_V},
    {"KeyW", KEY_W},
    {"KeyX", KEY_X},
    {"KeyY", KEY_Y},
    {"KeyZ", KEY_Z},
    {"Digit0", KEY_0},
    {"Digit1", KEY_1},
    {"Digit2", KEY_2},
    {"Digit3", KEY_3},
    {"Digit4", KEY_4},
    {"Digit5", KEY_5},
    {"Digit6", KEY_6},
    {"Digit7", KEY_7},
    {"Digit8", KEY_8},
    {"Digit9", KEY_9},
    {"F1", KEY_F1},
    {"F2", KEY_F2},
    {"F3", KEY_F3},
    {"F4", KEY_F4},
    {"F5", KEY_F5},
    {"F6", KEY_F6},
    {"F7", KEY_F7},
    {"F8", KEY_F8},
    {"F9", KEY_F9},
    {"F10", KEY_F10},
    {"F11", KEY_F11},
    {"F12", KEY_F12},
    {"F13", KEY_F13},
    {"F14", KEY_F14},
    {"F15", KEY_F15},
    {"F16", KEY_F16},
    {"F17", KEY_F17},
    {"F18", KEY_F18},
    {"F19", KEY_F19},
    {"F20", KEY_F20},
    {"F21", KEY_F21},
    {"F22", KEY_F22},
    {"F23", KEY_F23},
    {"F24", KEY_F24},
    {"Numpad0", KEY_KP0},
    {"Numpad1", KEY_KP1},
    {"Numpad2", KEY_KP2},
    {"Numpad3", KEY_KP3},
    {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5},
    {"Numpad6", KEY_KP6},
    {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8},
    {"Numpad9", KEY_KP9},
    {"Backquote", KEY_GRAVE},
    {"Backslash", KEY_BACKSLASH},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Comma", KEY_COMMA},
    {"Period", KEY_DOT},
    {"Slash", KEY_SLASH},
    {"Equal", KEY_EQUAL},
    {"Minus", KEY_MINUS},
    {"Quote", KEY_APOSTROPHE},
    {"Semicolon", KEY_SEMICOLON},
    {"IntlBackslash", KEY_102ND},
    {"IntlRo", KEY_RO},
    {"IntlYen", KEY_YEN},
    {"Backspace", KEY_BACKSPACE},
    {"Enter", KEY_ENTER},
    {"NumpadEnter", KEY_KPENTER},
    {"Space", KEY_SPACE},
    {"Tab", KEY_TAB},
    {"Escape", KEY_ESC},
    {"Delete", KEY_DELETE},
    {"Insert", KEY_INSERT},
    {"Home", KEY_HOME},
    {"End", KEY_END},
    {"PageUp", KEY_PAGEUP},
    {"PageDown", KEY_PAGEDOWN},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowUp", KEY_UP},
    {"ArrowRight", KEY_RIGHT},
    {"ArrowDown", KEY_DOWN},
    {"NumpadAdd", KEY_KPPLUS},
    {"NumpadSubtract", KEY_KPMINUS},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadDivide", KEY_KPSLASH},
    {"NumpadDecimal", KEY_KPDOT},
    {"NumpadEqual", KEY_KPEQUAL},
    {"NumpadComma", KEY_KPCOMMA},
    {"NumLock", KEY_NUMLOCK},
    {"CapsLock", KEY_CAPSLOCK},
    {"ScrollLock", KEY_SCROLLLOCK},
    {"Pause", KEY_PAUSE},
    {"PrintScreen", KEY_SYSRQ},
    {"ContextMenu", KEY_COMPOSE},
    {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"AudioVolumeMute", KEY_MUTE},
    {"AudioVolumeDown", KEY_VOLUMEDOWN},
    {"AudioVolumeUp", KEY_VOLUMEUP},
    {"MediaPlayPause", KEY_PLAYPAUSE},
    {"MediaStop", KEY_STOPCD},
    {"MediaTrackNext", KEY_NEXTSONG},
    {"MediaTrackPrevious", KEY_PREVIOUSSONG},
};

}  // namespace

// The name must match exactly, case included, so "keya" finds nothing. For example, "Digit1" is
// KEY_1 (2), which gives 2 + 8 = 10.
std::optional<unsigned> x_keycode_of_code(std::string_view code) {
    for (const auto& [name, input] : input_codes)
        if (name == code) return input + evdev_offset;
    // This covers an unknown name and also an empty one.
    return std::nullopt;
}

// The offset is added to the table value rather than subtracted from the keycode, so a keycode
// below 8 simply matches nothing instead of wrapping around. The returned view points into the
// static table and stays valid for the life of the program.
std::optional<std::string_view> code_of_x_keycode(unsigned keycode) {
    for (const auto& [name, input] : input_codes)
        if (input + evdev_offset == keycode) return name;
    // This covers a keycode that no listed key produces.
    return std::nullopt;
}

}  // namespace vt
