/*
 * Tests the text rules for keyboard shortcuts. parse_shortcut turns "Mod+…+Key" text into a
 * modifier bit mask and a canonical key code, or into an error message. side_button recognises
 * side-button names, and is_refused_combination, is_acceptable_talk_key and
 * is_acceptable_pause_key decide what may be bound and for which action. A round trip checks that
 * every name canonical_key_name gives for a virtual key parses back, through virtual_key_of_code,
 * to that same key. Each table is walked under SCOPED_TRACE so a failure names the text that
 * caused it.
 */
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "keys/shortcut.hpp"
#include "support/windows_virtual_keys.hpp"

namespace vt {
namespace {

// Modifiers are bit flags joined with OR, so the order they appear in the text cannot change the
// result.
constexpr std::uint8_t ctrl_alt = mod_ctrl | mod_alt;

// Spelling, case, synonyms and spaces around names all collapse to one form: "ctrl+a" and "Ctrl+A"
// both give mod_ctrl and "KeyA", and a bare "F9" gives no modifiers at all.
TEST(ParseShortcut, ReadsModifiersAndKeysInAnyCase) {
    struct Case {
        std::string_view text;
        std::uint8_t modifiers;
        std::string_view key;
    };
    // The string_views in each Case point into string literals, so they stay valid for the whole
    // loop.
    for (auto [text, modifiers, key] : std::initializer_list<Case>{
             {"Ctrl+Alt+Space", ctrl_alt, "Space"},
             {"ctrl+alt+space", ctrl_alt, "Space"},
             {"CONTROL+OPTION+SPACE", ctrl_alt, "Space"},
             {"Ctrl+A", mod_ctrl, "KeyA"},
             {"ctrl+a", mod_ctrl, "KeyA"},
             {"Ctrl+keyq", mod_ctrl, "KeyQ"},
             {"Shift+7", mod_shift, "Digit7"},
             {"Alt+digit5", mod_alt, "Digit5"},
             {"F9", 0, "F9"},
             {"f1", 0, "F1"},
             {"Ctrl+Alt+F24", ctrl_alt, "F24"},
             {"Ctrl+Alt+numpad3", ctrl_alt, "Numpad3"},
             {"Ctrl+Alt+NUMPADADD", ctrl_alt, "NumpadAdd"},
             {"Ctrl+Alt+backquote", ctrl_alt, "Backquote"},
             {"Ctrl+Alt+IntlBackslash", ctrl_alt, "IntlBackslash"},
             {"Ctrl+Alt+ArrowLeft", ctrl_alt, "ArrowLeft"},
             {"Ctrl+Alt+pagedown", ctrl_alt, "PageDown"},
             {"Ctrl+Alt+ScrollLock", ctrl_alt, "ScrollLock"},
             {"Ctrl+Alt+AudioVolumeUp", ctrl_alt, "AudioVolumeUp"},
             // The names the reserved list uses, and their short forms.
             {"CTRL+ESCAPE", mod_ctrl, "Escape"},
             {"Ctrl+Shift+Esc", mod_ctrl | mod_shift, "Escape"},
             {"CTRL+ALT+DEL", ctrl_alt, "Delete"},
             {"ALT+TAB", mod_alt, "Tab"},
             {"ALT+F4", mod_alt, "F4"},
             {"Ctrl+Alt+Return", ctrl_alt, "Enter"},
             {"Ctrl+Alt+Up", ctrl_alt, "ArrowUp"},
             // Every name of the Windows key is Super.
             {"Super+K", mod_super, "KeyK"},
             {"Meta+K", mod_super, "KeyK"},
             {"cmd+K", mod_super, "KeyK"},
             {"Command+K", mod_super, "KeyK"},
             {"Win+K", mod_super, "KeyK"},
             {"WINDOWS+K", mod_super, "KeyK"},
             {"OS+K", mod_super, "KeyK"},
             // Spaces around names are not part of them.
             {"Control + Shift + Escape", mod_ctrl | mod_shift, "Escape"},
             {"  ctrl +  space ", mod_ctrl, "Space"},
             // A repeated modifier is still one modifier.
             {"Ctrl+Control+K", mod_ctrl, "KeyK"},
             // Modifiers only: parsed, without a key.
             {"Ctrl+Alt", ctrl_alt, ""},
             {"Shift", mod_shift, ""},
         }) {
        SCOPED_TRACE(text);
        auto parsed = parse_shortcut(text);
        // ASSERT ends this case before parsed is dereferenced below; the error text is streamed so
        // the failure says why the text was refused.
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->modifiers, modifiers);
        EXPECT_EQ(parsed->key, key);
        // has_key is true exactly when a key name was parsed; modifier-only texts such as "Shift"
        // give an empty key.
        EXPECT_EQ(parsed->has_key(), !key.empty());
    }
}

// Every text here must fail with a non-empty error: empty pieces, two keys, a modifier after the
// key, unknown or out-of-range names (F0, F25, F01, Digit10), inner spaces, tabs, non-ASCII bytes,
// modifier keys used as the key, and side-button names.
TEST(ParseShortcut, RefusesWhatIsNotOneCombination) {
    for (std::string_view text : {
             "",
             "   ",
             "Ctrl+",               // empty key name
             "+K",                  // empty modifier name
             "Ctrl++K",             //
             "Ctrl+ +K",            // only spaces
             "Ctrl+A+B",            // two keys
             "Ctrl+Alt+A+Shift",    // a modifier after the key
             "K+Ctrl",              //
             "Ctrl+Nope",           // unknown name
             "Ctrl+F0",             //
             "Ctrl+F25",            //
             "Ctrl+F01",            //
             "Ctrl+Key",            //
             "Ctrl+KeyAB",          //
             "Ctrl+Digit10",        //
             "Ctrl+Numpad",         //
             "Ctrl+Alt+Sp ace",     // spaces inside a name are not removed
             "Ctrl\t+K",            // only ASCII spaces are trimmed
             "Ctrl+Alt+\xC3\xA9",   // é
             "Ctrl+Alt+ShiftLeft",  // a modifier key is not a shortcut's key
             "Ctrl+Alt+MetaLeft",   //
             "XButton1",            // side buttons are not keyboard shortcuts
         }) {
        // PrintToString quotes and escapes the text, so blank, tab and non-ASCII cases stay
        // readable in the trace.
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        auto parsed = parse_shortcut(text);
        EXPECT_FALSE(parsed.has_value());
        // error() is read only when there is no value.
        if (!parsed) {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
}

// Whatever the shell writes for a captured key must parse back to that very key.
TEST(ParseShortcut, ReadsBackEveryNameTheShellWrites) {
    // Counting the names found keeps the test from passing vacuously if canonical_key_name
    // returned nothing for every key.
    int names = 0;
    // All 256 byte-sized virtual keys are tried; those without a shell name are skipped.
    for (std::uint32_t virtual_key = 0; virtual_key < 0x100; ++virtual_key) {
        auto name = canonical_key_name(virtual_key);
        if (!name) continue;
        ++names;
        // The key is placed after three modifiers: 0x41 gives "A", so "Ctrl+Alt+Shift+A" must
        // parse to a code whose virtual key is 0x41 again.
        std::string text = "Ctrl+Alt+Shift+" + std::string(*name);
        SCOPED_TRACE(text);
        auto parsed = parse_shortcut(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(parsed->modifiers, ctrl_alt | mod_shift);
        EXPECT_EQ(virtual_key_of_code(parsed->key), virtual_key);
    }
    EXPECT_GT(names, 0);
}

// Unlike parse_shortcut, side_button neither trims nor folds case: only "XButton1" and "XButton2"
// exactly give 1 and 2, and any other text, padded or empty, gives nullopt.
TEST(SideButton, OnlyTheExactNames) {
    struct Case {
        std::string_view text;
        std::optional<std::uint8_t> button;
    };
    for (auto [text, button] : std::initializer_list<Case>{
             {"XButton1", 1},
             {"XButton2", 2},
             {"xbutton1", std::nullopt},
             {"XBUTTON2", std::nullopt},
             {"XButton3", std::nullopt},
             {"XButton1 ", std::nullopt},
             {" XButton2", std::nullopt},
             {"XButton", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_EQ(side_button(text), button);
    }
}

// Refused texts include the spare lone keys, which only the talk key may use, and only when
// spelled exactly; the pause key accepts just what is not refused. Texts that do not parse are
// neither refused nor rejected here.
TEST(ShortcutRules, TalkAndPauseAcceptance) {
    struct Case {
        std::string_view text;
        bool refused;
        bool talk;
        bool pause;
    };
    for (auto [text, refused, talk, pause] : std::initializer_list<Case>{
             // The defaults and ordinary combinations.
             {"Ctrl+Alt+Space", false, true, true},
             {"Ctrl+Alt+F10", false, true, true},
             {"Ctrl+Alt+Shift+F10", false, true, true},
             {"Ctrl+Shift+K", false, true, true},
             {"Alt+Space", false, true, true},
             {"Alt+Shift+7", false, true, true},
             // Spare lone keys: the talk key only, spelled exactly.
             {"F8", true, true, false},
             {"F9", true, true, false},
             {"F13", true, true, false},
             {"F24", true, true, false},
             {"f8", true, false, false},
             {"F8 ", true, false, false},
             {"F10", true, false, false},
             {"F11", true, false, false},
             {"F12", true, false, false},
             {"Shift+F8", true, false, false},
             // Side buttons: the talk key only, spelled exactly.
             {"XButton1", true, true, false},
             {"XButton2", true, true, false},
             {"xbutton1", true, false, false},
             // Without Ctrl or Alt before the key.
             {"Alt", true, false, false},
             {"Ctrl", true, false, false},
             {"Shift+K", true, false, false},
             {"Space+Ctrl", true, false, false},
             {"", true, false, false},
             // Reserved, as listed once spaces, case and long names are normalised.
             {"Ctrl+Space", true, false, false},
             {"ctrl + space", true, false, false},
             {"Control+Space", true, false, false},
             {"Con trol+Space", true, false, false},
             {"Ctrl+C", true, false, false},
             {"Option+F4", true, false, false},
             {"alt+tab", true, false, false},
             {"Ctrl+Alt+Delete", true, false, false},
             {"Control + Shift + Escape", true, false, false},
             // Reserved under another spelling or modifier order.
             {"Ctrl+Shift+Esc", true, false, false},
             {"Shift+Ctrl+Escape", true, false, false},
             {"Alt+Ctrl+Del", true, false, false},
             {"Ctrl+KeyC", true, false, false},
             {"Ctrl+Ctrl+V", true, false, false},
             {"Alt+Esc", true, false, false},
             // The Windows key, under any of its names.
             {"Win+K", true, false, false},
             {"Ctrl+Super+K", true, false, false},
             {"Ctrl+Meta+K", true, false, false},
             {"Ctrl+Alt+cmd+K", true, false, false},
             {"Ctrl+Alt+MetaLeft", true, false, false},
             {"Ctrl+Alt+Os", true, false, false},
             // Texts that do not parse are left for the registration to reject.
             {"Ctrl+Nope", false, true, true},
             {"Ctrl+", false, true, true},
             {"Ctrl+K+Alt", false, true, true},
             // Modifiers only pass the rules; they are never registered.
             {"Ctrl+Alt", false, true, true},
         }) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_EQ(is_refused_combination(text), refused);
        EXPECT_EQ(is_acceptable_talk_key(text), talk);
        EXPECT_EQ(is_acceptable_pause_key(text), pause);
    }
}

// The length limit belongs to the talk and pause checks, not to the refusal: a 41-byte text is
// still not refused, but neither action accepts it.
TEST(ShortcutRules, LengthLimitIsFortyBytes) {
    // "Ctrl+Alt+Space" padded with spaces, which the rules otherwise ignore.
    auto padded = [](std::size_t size) {
        std::string text = "Ctrl + Alt + Space";
        // "Ctrl + Alt + Space" is 18 bytes, so padding to 40 inserts 22 spaces before "Space";
        // they sit around a name and are trimmed, so only the length changes. size must be at
        // least 18 or the unsigned subtraction wraps.
        text.insert(text.find('S'), size - text.size(), ' ');
        return text;
    };
    std::string at_limit = padded(max_shortcut_bytes);
    std::string over_limit = padded(max_shortcut_bytes + 1);
    ASSERT_EQ(at_limit.size(), 40u);
    ASSERT_EQ(over_limit.size(), 41u);
    EXPECT_FALSE(is_refused_combination(at_limit));
    EXPECT_FALSE(is_refused_combination(over_limit));
    EXPECT_TRUE(is_acceptable_talk_key(at_limit));
    EXPECT_TRUE(is_acceptable_pause_key(at_limit));
    EXPECT_FALSE(is_acceptable_talk_key(over_limit));
    EXPECT_FALSE(is_acceptable_pause_key(over_limit));
}

// The messages embed the text exactly as given, so "shift + k" keeps its case and spaces.
TEST(ShortcutRules, MessagesNameTheTextAsReceived) {
    EXPECT_EQ(talk_rule_message("shift + k"),
              "shift + k can't be the talk key. Press a spare F key (F8, F9, F13 to F24), a mouse "
              "side button, or a combination with Ctrl or Alt.");
    EXPECT_EQ(pause_rule_message("F8"), "F8 can't be used. Press a combination with Ctrl or Alt.");
}

// virtual_key_of_code takes exact codes only: it matches the layout table for every code in it,
// and gives nullopt for keys the parser accepts but the table lacks and for other spellings
// ("keya", "Esc", "A").
TEST(VirtualKeyOfCode, CoversExactlyTheLayoutTable) {
    std::map<std::string, std::uint32_t> expected = testing::layout_check_virtual_keys();
    for (const auto& [code, virtual_key] : expected) {
        SCOPED_TRACE(code);
        EXPECT_EQ(virtual_key_of_code(code), virtual_key);
    }
    // Keys the parser knows but the table does not, and spellings that are not codes.
    for (std::string_view code : {"ScrollLock",
                                  "CapsLock",
                                  "NumLock",
                                  "Pause",
                                  "PrintScreen",
                                  "ContextMenu",
                                  "IntlRo",
                                  "IntlYen",
                                  "NumpadEqual",
                                  "NumpadComma",
                                  "AudioVolumeUp",
                                  "MediaStop",
                                  "keya",
                                  "KEYA",
                                  "space",
                                  "Esc",
                                  "A",
                                  "7",
                                  "F0",
                                  "F25",
                                  "F01",
                                  "Key",
                                  "KeyAA",
                                  "Digit",
                                  "Numpad10",
                                  ""}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(virtual_key_of_code(code), std::nullopt);
    }
}

// Named are Space, the navigation keys, digits at 0x30–0x39, letters at 0x41–0x5A and F1–F24 at
// 0x70–0x87; every other value gives nullopt.
TEST(CanonicalKeyName, NamesOnlyTheKeysTheShellWrites) {
    std::map<std::uint32_t, std::string> expected = {
        {0x20, "Space"},     {0x21, "PageUp"},    {0x22, "PageDown"}, {0x23, "End"},
        {0x24, "Home"},      {0x25, "ArrowLeft"}, {0x26, "ArrowUp"},  {0x27, "ArrowRight"},
        {0x28, "ArrowDown"}, {0x2D, "Insert"},    {0x2E, "Delete"},
    };
    // Digits and letters are bare ("7", "A"), unlike the parser's codes ("Digit7", "KeyA"), yet
    // the round-trip test requires them to parse.
    for (std::uint32_t d = 0; d < 10; ++d) expected[0x30 + d] = std::to_string(d);
    for (std::uint32_t l = 0; l < 26; ++l)
        expected[0x41 + l] = std::string(1, static_cast<char>('A' + l));
    // f from 0 to 23 maps 0x70 to "F1" through 0x87 to "F24".
    for (std::uint32_t f = 0; f < 24; ++f) expected[0x70 + f] = "F" + std::to_string(f + 1);

    // 0x141 and 0x170 carry a named key in their low byte, so these catch a lookup that truncates
    // to 8 bits.
    for (std::uint32_t virtual_key : {0u, 0x100u, 0x130u, 0x141u, 0x170u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(virtual_key);
        EXPECT_EQ(canonical_key_name(virtual_key), std::nullopt);
    }
    for (std::uint32_t virtual_key = 0; virtual_key < 0x100; ++virtual_key) {
        SCOPED_TRACE(virtual_key);
        auto name = canonical_key_name(virtual_key);
        auto want = expected.find(virtual_key);
        if (want == expected.end()) {
            EXPECT_EQ(name, std::nullopt);
        } else {
            // Comparing as optional<string_view> checks presence and text together.
            EXPECT_EQ(name, std::optional<std::string_view>(want->second));
        }
    }
}

}  // namespace
}  // namespace vt
