// Test support: the Windows virtual key of every key code the layout check knows, written
// out from the Windows key tables so that the shell's own tables are checked against
// values they did not produce.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vt::testing {

inline std::map<std::string, std::uint32_t> layout_check_virtual_keys() {
    std::map<std::string, std::uint32_t> keys = {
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
    for (char c = 'A'; c <= 'Z'; ++c)
        keys[std::string("Key") + c] = 0x41u + static_cast<std::uint32_t>(c - 'A');
    for (char c = '0'; c <= '9'; ++c) {
        keys[std::string("Digit") + c] = 0x30u + static_cast<std::uint32_t>(c - '0');
        keys[std::string("Numpad") + c] = 0x60u + static_cast<std::uint32_t>(c - '0');
    }
    for (std::uint32_t n = 1; n <= 24; ++n) keys["F" + std::to_string(n)] = 0x6Fu + n;
    return keys;
}

}  // namespace vt::testing
