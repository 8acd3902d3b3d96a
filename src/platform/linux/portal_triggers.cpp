/*
 * Turns a shortcut's key code and modifier bits into a portal trigger string, and compares two
 * trigger strings as key combinations. keysym_name_of first tries key-code patterns and then the
 * table. portal_trigger_of puts modifier names in front of that name in a fixed order.
 * same_portal_trigger reads both strings with read_combination, which lowercases them, drops
 * whitespace and turns each modifier spelling into a bit. Only the set of modifiers and the
 * spelling of the final key then count.
 */
#include "platform/linux/portal_triggers.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace vt {
namespace {

// The keysym a key types without modifiers on a US layout: the name the shortcuts format
// uses for the key at that position.
constexpr std::pair<std::string_view, std::string_view> keysym_names[] = {
    {"Backquote", "grave"},
    {"Backslash", "backslash"},
    {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"},
    {"Comma", "comma"},
    {"Period", "period"},
    {"Slash", "slash"},
    {"Equal", "equal"},
    {"Minus", "minus"},
    {"Quote", "apostrophe"},
    {"Semicolon", "semicolon"},
    {"IntlBackslash", "less"},
    {"Backspace", "BackSpace"},
    {"Enter", "Return"},
    {"NumpadEnter", "KP_Enter"},
    {"Space", "space"},
    {"Tab", "Tab"},
    {"Escape", "Escape"},
    {"Delete", "Delete"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},
    {"ArrowLeft", "Left"},
    {"ArrowUp", "Up"},
    {"ArrowRight", "Right"},
    {"ArrowDown", "Down"},
    {"NumpadAdd", "KP_Add"},
    {"NumpadSubtract", "KP_Subtract"},
    {"NumpadMultiply", "KP_Multiply"},
    {"NumpadDivide", "KP_Divide"},
    {"NumpadDecimal", "KP_Decimal"},
    {"NumpadEqual", "KP_Equal"},
    {"Pause", "Pause"},
    {"PrintScreen", "Print"},
    {"ContextMenu", "Menu"},
    {"ScrollLock", "Scroll_Lock"},
    {"AudioVolumeMute", "XF86AudioMute"},
    {"AudioVolumeDown", "XF86AudioLowerVolume"},
    {"AudioVolumeUp", "XF86AudioRaiseVolume"},
    {"MediaPlayPause", "XF86AudioPlay"},
    {"MediaStop", "XF86AudioStop"},
    {"MediaTrackNext", "XF86AudioNext"},
    {"MediaTrackPrevious", "XF86AudioPrev"},
};

// Empty text is not digit text, so a bare "F" or "Digit" never matches a numbered key.
bool is_digit_text(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Patterned codes are tried before the table: "KeyA" gives "a", "Digit5" gives "5" and "Numpad7"
// gives "KP_7". A code that is neither a pattern nor in the table yields none, and the portal
// dialog is then left to pick a key.
std::optional<std::string> keysym_name_of(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
    if (code.size() == 6 && code.starts_with("Digit") && is_digit_text(code.substr(5)))
        return std::string(code.substr(5));
    // Only F1 to F24 keep their code as the keysym name. "F0" or "F25" falls through to the table,
    // finds nothing and yields none.
    if (code.starts_with("F") && is_digit_text(code.substr(1))) {
        int number = std::stoi(std::string(code.substr(1)));
        if (number >= 1 && number <= 24) return std::string(code);
    }
    if (code.size() == 7 && code.starts_with("Numpad") && is_digit_text(code.substr(6)))
        return "KP_" + std::string(code.substr(6));
    for (const auto& [name, keysym] : keysym_names)
        if (name == code) return std::string(keysym);
    return std::nullopt;
}

// Whitespace is dropped, not just folded, so "Ctrl + Alt + Space" reads as "ctrl+alt+space".
std::string lowered(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

// One modifier bit for each spelling desktops use; 0 for a word that is no modifier.
std::uint8_t modifier_of_word(const std::string& word) {
    if (word == "ctrl" || word == "control" || word == "primary") return mod_ctrl;
    if (word == "alt" || word == "mod1") return mod_alt;
    if (word == "shift") return mod_shift;
    if (word == "logo" || word == "super" || word == "meta" || word == "win" || word == "mod4")
        return mod_super;
    return 0;
}

struct Combination {
    std::uint8_t modifiers = 0;
    std::string key;
};

// A '+' with no word before it is kept as a character, so "ctrl++" splits into "ctrl" and "+", and
// the plus key itself can be named. Every word but the last must be a modifier, or the text does
// not read. The last word is the key, compared as lowercase text.
std::optional<Combination> read_combination(std::string_view text) {
    Combination combination;
    std::vector<std::string> words;
    std::string word;
    for (char c : lowered(text)) {
        if (c == '+' && !word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.empty()) return std::nullopt;
    // A repeated or synonymous modifier sets the same bit again, so "ctrl+control+a" reads the
    // same as "ctrl+a".
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        std::uint8_t bit = modifier_of_word(words[i]);
        if (bit == 0) return std::nullopt;
        combination.modifiers |= bit;
    }
    combination.key = words.back();
    return combination;
}

}  // namespace

// Modifiers are written in one fixed order whatever the bits: ctrl and shift with "KeyK" give
// "CTRL+SHIFT+k".
std::optional<std::string> portal_trigger_of(const Shortcut& shortcut) {
    if (!shortcut.has_key()) return std::nullopt;
    auto key = keysym_name_of(shortcut.key);
    if (!key) return std::nullopt;
    std::string trigger;
    if (shortcut.modifiers & mod_ctrl) trigger += "CTRL+";
    if (shortcut.modifiers & mod_alt) trigger += "ALT+";
    if (shortcut.modifiers & mod_shift) trigger += "SHIFT+";
    if (shortcut.modifiers & mod_super) trigger += "LOGO+";
    return trigger + *key;
}

// Both sides go through the same reading, so the asked "CTRL+ALT+space" matches the described
// "Ctrl+Alt+Space". If either side fails to read, the result is false.
bool same_portal_trigger(std::string_view asked, std::string_view described) {
    auto first = read_combination(asked);
    auto second = read_combination(described);
    return first && second && first->modifiers == second->modifiers && first->key == second->key;
}

}  // namespace vt
