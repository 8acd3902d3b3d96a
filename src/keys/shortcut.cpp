#include "keys/shortcut.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/ascii.hpp"

namespace vt {
namespace {

// Names the parser accepts, matched without regard to ASCII case.
//
// Modifiers: "Ctrl"/"Control", "Alt"/"Option", "Shift", and the Windows key as "Super" or any
// of the names the combination rule treats as the Windows key ("Meta", "Cmd", "Command",
// "Win", "Windows", "OS"), so that the rule and the parser never disagree about it.
//
// Keys: every W3C `code` value the desktop adapters can grab, except the modifier keys
// themselves (a shortcut whose key is "ShiftLeft" is not something the user can press
// apart from its modifiers); the names the shell writes ("A", "7", "Space", "F13" ...);
// and the short names of the reserved list and of common accelerator texts ("Esc", "Del",
// "Return", "Up", "Down", "Left", "Right").
struct ModifierName {
    std::string_view name;
    std::uint8_t bit;
};

constexpr ModifierName modifier_names[] = {
    {"Ctrl", mod_ctrl},     {"Control", mod_ctrl}, {"Alt", mod_alt},       {"Option", mod_alt},
    {"Shift", mod_shift},   {"Super", mod_super},  {"Meta", mod_super},    {"Cmd", mod_super},
    {"Command", mod_super}, {"Win", mod_super},    {"Windows", mod_super}, {"OS", mod_super},
};

// Codes outside the families handled by prefix (KeyA, Digit0, Numpad0, F1).
constexpr std::string_view named_codes[] = {
    "Backquote",
    "Backslash",
    "BracketLeft",
    "BracketRight",
    "Comma",
    "Period",
    "Slash",
    "Equal",
    "Minus",
    "Quote",
    "Semicolon",
    "IntlBackslash",
    "IntlRo",
    "IntlYen",
    "Backspace",
    "Enter",
    "Space",
    "Tab",
    "Escape",
    "Delete",
    "Insert",
    "Home",
    "End",
    "PageUp",
    "PageDown",
    "ArrowLeft",
    "ArrowUp",
    "ArrowRight",
    "ArrowDown",
    "NumpadEnter",
    "NumpadAdd",
    "NumpadSubtract",
    "NumpadMultiply",
    "NumpadDivide",
    "NumpadDecimal",
    "NumpadEqual",
    "NumpadComma",
    "NumLock",
    "CapsLock",
    "ScrollLock",
    "Pause",
    "PrintScreen",
    "ContextMenu",
    "AudioVolumeMute",
    "AudioVolumeDown",
    "AudioVolumeUp",
    "MediaPlayPause",
    "MediaStop",
    "MediaTrackNext",
    "MediaTrackPrevious",
};

struct KeyAlias {
    std::string_view alias;
    std::string_view code;
};

constexpr KeyAlias key_aliases[] = {
    {"Esc", "Escape"},     {"Del", "Delete"},     {"Return", "Enter"},     {"Up", "ArrowUp"},
    {"Down", "ArrowDown"}, {"Left", "ArrowLeft"}, {"Right", "ArrowRight"},
};

constexpr std::string_view spare_lone_keys[] = {
    "F8", "F9", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
};

constexpr std::string_view windows_key_tokens[] = {
    "WIN", "WINDOWS", "SUPER", "META", "COMMAND", "CMD", "OS", "METALEFT", "METARIGHT",
};

constexpr std::string_view reserved_combinations[] = {
    "CTRL+SPACE",
    "CTRL+P",
    "CTRL+C",
    "CTRL+V",
    "CTRL+X",
    "CTRL+Z",
    "CTRL+Y",
    "CTRL+A",
    "CTRL+S",
    "CTRL+F",
    "CTRL+W",
    "CTRL+T",
    "CTRL+ESCAPE",
    "ALT+F4",
    "ALT+TAB",
    "ALT+ESCAPE",
    "CTRL+ALT+DELETE",
    "CTRL+ALT+DEL",
    "CTRL+SHIFT+ESCAPE",
};

constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view digits = "0123456789";
constexpr std::array<std::string_view, 24> function_key_names = {
    "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
};

// "1" .. "24" without a leading zero, the number of a function key.
std::optional<std::size_t> function_key_number(std::string_view number) {
    if (number.empty() || number.size() > 2 || number.front() == '0') return std::nullopt;
    if (!std::ranges::all_of(number, is_ascii_digit)) return std::nullopt;
    std::size_t value = 0;
    for (char c : number) value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value < 1 || value > function_key_names.size()) return std::nullopt;
    return value;
}

std::optional<std::uint8_t> modifier_of(std::string_view token) {
    for (const auto& [name, bit] : modifier_names)
        if (ascii_iequals(token, name)) return bit;
    return std::nullopt;
}

// The canonical W3C code a key token names, or none.
std::optional<std::string> code_of_key_name(std::string_view token) {
    if (token.size() == 1 && is_ascii_alpha(token[0]))
        return std::string("Key") + ascii_upper(token[0]);
    if (token.size() == 1 && is_ascii_digit(token[0])) return std::string("Digit") + token[0];
    if (token.size() == 4 && ascii_istarts_with(token, "Key") && is_ascii_alpha(token[3]))
        return std::string("Key") + ascii_upper(token[3]);
    if (token.size() == 6 && ascii_istarts_with(token, "Digit") && is_ascii_digit(token[5]))
        return std::string("Digit") + token[5];
    if (token.size() == 7 && ascii_istarts_with(token, "Numpad") && is_ascii_digit(token[6]))
        return std::string("Numpad") + token[6];
    if (ascii_istarts_with(token, "F"))
        if (auto number = function_key_number(token.substr(1)))
            return std::string(function_key_names[*number - 1]);
    for (std::string_view code : named_codes)
        if (ascii_iequals(token, code)) return std::string(code);
    for (const auto& [alias, code] : key_aliases)
        if (ascii_iequals(token, alias)) return std::string(code);
    return std::nullopt;
}

// Upper-cased, without spaces, with the long modifier names shortened: the form the fixed
// lists are written in.
std::string normalise_for_rules(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != ' ') out.push_back(ascii_upper(c));
    auto replace_all = [&out](std::string_view from, std::string_view to) {
        for (std::size_t at = out.find(from); at != std::string::npos;
             at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
    };
    replace_all("CONTROL", "CTRL");
    replace_all("OPTION", "ALT");
    return out;
}

std::vector<std::string_view> split_at_plus(std::string_view text) {
    std::vector<std::string_view> tokens;
    for (std::size_t start = 0;;) {
        std::size_t plus = text.find('+', start);
        if (plus == std::string_view::npos) {
            tokens.push_back(text.substr(start));
            return tokens;
        }
        tokens.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::string_view (&list)[N]) {
    return std::ranges::find(list, text) != std::end(list);
}

// The reserved combinations as shortcuts, so that other spellings of them are caught too.
const std::vector<Shortcut>& reserved_shortcuts() {
    static const std::vector<Shortcut> parsed = [] {
        std::vector<Shortcut> out;
        for (std::string_view entry : reserved_combinations)
            if (auto shortcut = parse_shortcut(entry); shortcut && shortcut->has_key())
                out.push_back(*std::move(shortcut));
        return out;
    }();
    return parsed;
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
    Shortcut shortcut;
    for (std::string_view raw : split_at_plus(text)) {
        std::string_view token = trim_chars(raw, " ");
        if (token.empty()) return fail("empty name in shortcut");
        if (auto bit = modifier_of(token)) {
            if (shortcut.has_key()) return fail("modifier after the key: " + std::string(token));
            // Naming a modifier twice changes nothing about what the user presses.
            shortcut.modifiers = static_cast<std::uint8_t>(shortcut.modifiers | *bit);
            continue;
        }
        auto code = code_of_key_name(token);
        if (!code) return fail("unknown key name: " + std::string(token));
        if (shortcut.has_key()) return fail("more than one key: " + std::string(token));
        shortcut.key = *std::move(code);
    }
    return shortcut;
}

std::optional<std::uint8_t> side_button(std::string_view text) {
    if (text == "XButton1") return 1;
    if (text == "XButton2") return 2;
    return std::nullopt;
}

bool is_refused_combination(std::string_view text) {
    std::string normalised = normalise_for_rules(text);
    std::vector<std::string_view> tokens = split_at_plus(normalised);

    if (std::ranges::any_of(tokens,
                            [](std::string_view t) { return is_one_of(t, windows_key_tokens); }))
        return true;

    // The last token is the key: a Ctrl or Alt there does not make the text a combination.
    bool has_ctrl_or_alt = std::any_of(tokens.begin(), tokens.end() - 1, [](std::string_view t) {
        return t == "CTRL" || t == "ALT";
    });
    if (!has_ctrl_or_alt) return true;

    if (is_one_of(normalised, reserved_combinations)) return true;

    // A text that does not parse is left to the registration, which reports it in its own words.
    auto parsed = parse_shortcut(text);
    if (!parsed) return false;
    if ((parsed->modifiers & (mod_ctrl | mod_alt)) == 0 || (parsed->modifiers & mod_super) != 0)
        return true;

    return std::ranges::find(reserved_shortcuts(), *parsed) != reserved_shortcuts().end();
}

bool is_acceptable_talk_key(std::string_view text) {
    if (text.size() > max_shortcut_bytes) return false;
    if (is_one_of(text, spare_lone_keys)) return true;
    if (side_button(text)) return true;
    return !is_refused_combination(text);
}

bool is_acceptable_pause_key(std::string_view text) {
    return text.size() <= max_shortcut_bytes && !is_refused_combination(text);
}

std::string talk_rule_message(std::string_view shortcut, bool side_buttons) {
    if (!side_buttons)
        return std::string(shortcut) +
               " can't be the talk key. Press a spare F key (F8, F9, F13 to F24) or a "
               "combination with Ctrl or Alt.";
    return std::string(shortcut) +
           " can't be the talk key. Press a spare F key (F8, F9, F13 to F24), a mouse side "
           "button, or a combination with Ctrl or Alt.";
}

std::string pause_rule_message(std::string_view shortcut) {
    return std::string(shortcut) + " can't be used. Press a combination with Ctrl or Alt.";
}

std::optional<std::string_view> canonical_key_name(std::uint32_t virtual_key) {
    switch (virtual_key) {
        case 0x20:
            return "Space";
        case 0x21:
            return "PageUp";
        case 0x22:
            return "PageDown";
        case 0x23:
            return "End";
        case 0x24:
            return "Home";
        case 0x25:
            return "ArrowLeft";
        case 0x26:
            return "ArrowUp";
        case 0x27:
            return "ArrowRight";
        case 0x28:
            return "ArrowDown";
        case 0x2D:
            return "Insert";
        case 0x2E:
            return "Delete";
        default:
            break;
    }
    if (virtual_key >= 0x30 && virtual_key <= 0x39) return digits.substr(virtual_key - 0x30, 1);
    if (virtual_key >= 0x41 && virtual_key <= 0x5A) return letters.substr(virtual_key - 0x41, 1);
    if (virtual_key >= 0x70 && virtual_key <= 0x87) return function_key_names[virtual_key - 0x70];
    return std::nullopt;
}

}  // namespace vt
