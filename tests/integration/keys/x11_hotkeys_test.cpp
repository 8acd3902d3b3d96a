// The X11 global shortcuts against an Xvfb of the test's own, typed through XTest: one
// press and one release per hold whatever the auto-repeat does, grabs held by other
// clients, lit lock keys.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keys/shortcut.hpp"
#include "platform/linux/x11_hotkeys.hpp"
#include "platform/linux/x11_keycodes.hpp"
#include "state/keys_sections.hpp"
// Last: Xlib's macros would rewrite names in the headers above.
#include "integration/keys/x_test_server.hpp"
#include "platform/linux/x11_error_trap.hpp"

namespace vt {

void PrintTo(const Shortcut& shortcut, std::ostream* out) {
    *out << "{" << static_cast<unsigned>(shortcut.modifiers) << ", " << shortcut.key << "}";
}

namespace {

using testing::DisplayPtr;
using testing::fake_key;
using testing::open_display;
using testing::Recorder;
using testing::XvfbServer;

struct Report {
    Shortcut shortcut;
    KeyTransition transition;
    bool operator==(const Report&) const = default;
};

void PrintTo(const Report& report, std::ostream* out) {
    PrintTo(report.shortcut, out);
    *out << (report.transition == KeyTransition::pressed ? " pressed" : " released");
}

const Shortcut talk{mod_ctrl | mod_alt, "Space"};
// Typed after the input under test: the event thread handles events in order, so once
// the sentinel's release is in, everything the earlier input will ever report is in too.
const Shortcut sentinel{mod_ctrl | mod_shift, "KeyK"};

const Report talk_pressed{talk, KeyTransition::pressed};
const Report talk_released{talk, KeyTransition::released};
const Report sentinel_pressed{sentinel, KeyTransition::pressed};
const Report sentinel_released{sentinel, KeyTransition::released};

class X11HotkeysTest : public ::testing::Test {
protected:
    virtual X11GlobalHotkeys::Repeats repeats() const {
        return X11GlobalHotkeys::Repeats::presses_only;
    }
    void SetUp() override {
        if (!server_.error().empty()) GTEST_SKIP() << "no X server: " << server_.error();
        input_ = open_display(server_.display());
        ASSERT_TRUE(input_);
        root_ = XDefaultRootWindow(input_.get());
        space_ = XKeysymToKeycode(input_.get(), XK_space);
        hotkeys_ = std::make_unique<X11GlobalHotkeys>(server_.display(), repeats());
        ASSERT_TRUE(hotkeys_->connected()) << hotkeys_->connected().error();
        hotkeys_->set_handler([this](const Shortcut& shortcut, KeyTransition transition) {
            reports_.add({shortcut, transition});
        });
        ASSERT_TRUE(hotkeys_->register_shortcut(sentinel, ShortcutPurpose::talk));
    }

    void keys(std::initializer_list<KeySym> keysyms, bool down, unsigned long delay_ms = 0) {
        for (KeySym keysym : keysyms) fake_key(input_.get(), keysym, down, delay_ms);
    }
    void press_talk() { keys({XK_Control_L, XK_Alt_L, XK_space}, true); }
    void release_talk() { keys({XK_space, XK_Alt_L, XK_Control_L}, false); }

    bool wait_for_report(const Report& wanted) {
        return reports_.wait_for([&](const std::vector<Report>& items) {
            return std::find(items.begin(), items.end(), wanted) != items.end();
        });
    }

    // Everything reported for the input so far, the sentinel's two reports last. K is
    // pressed by its position: a layout without Latin letters has no keysym k.
    std::vector<Report> settle() {
        auto k = static_cast<unsigned>(x_keycode_of_code("KeyK").value_or(0));
        keys({XK_Control_L, XK_Shift_L}, true);
        XTestFakeKeyEvent(input_.get(), k, True, 0);
        XTestFakeKeyEvent(input_.get(), k, False, 0);
        XSync(input_.get(), False);
        keys({XK_Shift_L, XK_Control_L}, false);
        EXPECT_TRUE(wait_for_report(sentinel_released));
        return reports_.items();
    }

    // Whether a client of its own may grab space with these modifiers right now.
    bool grabbable(unsigned modifiers) {
        DisplayPtr probe = open_display(server_.display());
        if (!probe) return false;
        X11ErrorTrap trap(probe.get());
        XGrabKey(probe.get(), space_, modifiers, XDefaultRootWindow(probe.get()), False,
                 GrabModeAsync, GrabModeAsync);
        return trap.sync() == Success;
    }

    XvfbServer server_;
    DisplayPtr input_;
    Window root_ = 0;
    int space_ = 0;
    Recorder<Report> reports_;
    std::unique_ptr<X11GlobalHotkeys> hotkeys_;
};

// Both ways the server may send repeats.
class X11HotkeyRepeatsTest : public X11HotkeysTest,
                             public ::testing::WithParamInterface<X11GlobalHotkeys::Repeats> {
protected:
    X11GlobalHotkeys::Repeats repeats() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Repeats, X11HotkeyRepeatsTest,
                         ::testing::Values(X11GlobalHotkeys::Repeats::presses_only,
                                           X11GlobalHotkeys::Repeats::release_press_pairs),
                         [](const auto& case_info) {
                             return case_info.param == X11GlobalHotkeys::Repeats::presses_only
                                        ? std::string("PressesOnly")
                                        : std::string("ReleasePressPairs");
                         });

TEST_P(X11HotkeyRepeatsTest, HeldShortcutReportsOnePressAndOneRelease) {
    ASSERT_TRUE(hotkeys_->register_shortcut(talk, ShortcutPurpose::talk));
    XAutoRepeatOn(input_.get());
    XKeyboardState keyboard;
    XGetKeyboardControl(input_.get(), &keyboard);
    ASSERT_EQ(keyboard.global_auto_repeat, AutoRepeatModeOn);
    ASSERT_TRUE((keyboard.auto_repeats[space_ / 8] >> (space_ % 8)) & 1) << "space repeats";

    struct Case {
        const char* name;
        std::initializer_list<KeySym> release_order;
    };
    for (const auto& [name, release_order] : std::initializer_list<Case>{
             {"key first", {XK_space, XK_Alt_L, XK_Control_L}},
             {"Ctrl first", {XK_Control_L, XK_space, XK_Alt_L}},
             {"both modifiers first", {XK_Alt_L, XK_Control_L, XK_space}}}) {
        SCOPED_TRACE(name);
        reports_.clear();
        press_talk();
        ASSERT_TRUE(wait_for_report(talk_pressed));
        // Held well past the repeat delay, so that the server sends many repeats.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        keys(release_order, false);
        EXPECT_EQ(settle(), (std::vector<Report>{talk_pressed, talk_released, sentinel_pressed,
                                                 sentinel_released}));
    }
}

TEST_P(X11HotkeyRepeatsTest, QuickPressesEachReportOnePair) {
    ASSERT_TRUE(hotkeys_->register_shortcut(talk, ShortcutPurpose::talk));
    XAutoRepeatOn(input_.get());
    // Sent in one go with the server pacing the key strokes, as a quick toggler would type
    // them, so that several strokes can wait unread together.
    for (int stroke = 0; stroke < 3; ++stroke) {
        XTestFakeKeyEvent(input_.get(), XKeysymToKeycode(input_.get(), XK_Control_L), True, 0);
        XTestFakeKeyEvent(input_.get(), XKeysymToKeycode(input_.get(), XK_Alt_L), True, 0);
        XTestFakeKeyEvent(input_.get(), static_cast<unsigned>(space_), True, 30);
        XTestFakeKeyEvent(input_.get(), static_cast<unsigned>(space_), False, 60);
        XTestFakeKeyEvent(input_.get(), XKeysymToKeycode(input_.get(), XK_Alt_L), False, 0);
        XTestFakeKeyEvent(input_.get(), XKeysymToKeycode(input_.get(), XK_Control_L), False, 0);
    }
    XSync(input_.get(), False);
    EXPECT_EQ(settle(), (std::vector<Report>{talk_pressed, talk_released, talk_pressed,
                                             talk_released, talk_pressed, talk_released,
                                             sentinel_pressed, sentinel_released}));
}

TEST_F(X11HotkeysTest, ShortcutHeldByAnotherClientIsRefusedWithoutPartialGrabs) {
    const unsigned combination = ControlMask | Mod1Mask;
    struct Case {
        const char* name;
        unsigned held;
    };
    for (const auto& [name, held] :
         std::initializer_list<Case>{{"the combination itself", combination},
                                     {"its Num Lock variant", combination | Mod2Mask},
                                     {"its Caps Lock variant", combination | LockMask}}) {
        SCOPED_TRACE(name);
        reports_.clear();
        DisplayPtr other = open_display(server_.display());
        ASSERT_TRUE(other);
        XGrabKey(other.get(), space_, held, XDefaultRootWindow(other.get()), False, GrabModeAsync,
                 GrabModeAsync);
        XSync(other.get(), False);

        EXPECT_FALSE(hotkeys_->register_shortcut(talk, ShortcutPurpose::talk));
        for (unsigned variant : {combination, combination | LockMask, combination | Mod2Mask,
                                 combination | LockMask | Mod2Mask}) {
            if (variant != held) {
                EXPECT_TRUE(grabbable(variant)) << "left grabbed: " << variant;
            }
        }

        XUngrabKey(other.get(), space_, held, XDefaultRootWindow(other.get()));
        XSync(other.get(), False);
        hotkeys_->unregister_shortcut(talk);
        ASSERT_TRUE(hotkeys_->register_shortcut(talk, ShortcutPurpose::talk));
        press_talk();
        release_talk();
        EXPECT_EQ(settle(), (std::vector<Report>{talk_pressed, talk_released, sentinel_pressed,
                                                 sentinel_released}));
        hotkeys_->unregister_shortcut(talk);
    }
}

TEST_F(X11HotkeysTest, ShortcutWorksWithLockKeysLit) {
    ASSERT_TRUE(hotkeys_->register_shortcut(talk, ShortcutPurpose::talk));
    struct Case {
        const char* name;
        std::initializer_list<KeySym> locks;
    };
    for (const auto& [name, locks] :
         std::initializer_list<Case>{{"Num Lock", {XK_Num_Lock}},
                                     {"Caps Lock", {XK_Caps_Lock}},
                                     {"Num Lock and Caps Lock", {XK_Num_Lock, XK_Caps_Lock}}}) {
        SCOPED_TRACE(name);
        reports_.clear();
        auto tap_locks = [&] {
            for (KeySym lock : locks) {
                fake_key(input_.get(), lock, true);
                fake_key(input_.get(), lock, false);
            }
        };
        tap_locks();
        Window root_return, child;
        int x, y, window_x, window_y;
        unsigned mask = 0;
        XQueryPointer(input_.get(), root_, &root_return, &child, &x, &y, &window_x, &window_y,
                      &mask);
        EXPECT_NE(mask & (LockMask | Mod2Mask), 0u) << "the lock is lit";
        press_talk();
        release_talk();
        EXPECT_EQ(settle(), (std::vector<Report>{talk_pressed, talk_released, sentinel_pressed,
                                                 sentinel_released}));
        tap_locks();
    }
}

TEST_F(X11HotkeysTest, SecondRegistrationIsRefusedAndOneUnregisterReleasesEveryVariant) {
    // One grab serves one registration: had the second succeeded, the key it was for (the
    // pause key on the talk key's combination) would be dead without anyone knowing.
    ASSERT_TRUE(hotkeys_->register_shortcut(talk, ShortcutPurpose::talk));
    auto again = hotkeys_->register_shortcut(talk, ShortcutPurpose::talk);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, RefusalKind::taken);
    hotkeys_->unregister_shortcut(talk);
    const unsigned combination = ControlMask | Mod1Mask;
    for (unsigned variant : {combination, combination | LockMask, combination | Mod2Mask,
                             combination | LockMask | Mod2Mask})
        EXPECT_TRUE(grabbable(variant)) << "still grabbed: " << variant;
    press_talk();
    release_talk();
    EXPECT_EQ(settle(), (std::vector<Report>{sentinel_pressed, sentinel_released}));
}

TEST_F(X11HotkeysTest, ShortcutsWithoutAnXKeyAreRefused) {
    struct Case {
        const char* name;
        Shortcut shortcut;
    };
    for (const auto& [name, shortcut] :
         std::initializer_list<Case>{{"modifiers only", {mod_ctrl | mod_alt, ""}},
                                     {"unknown code", {mod_ctrl, "NotAKey"}},
                                     {"lower-case code", {mod_ctrl, "space"}},
                                     {"unknown modifier bit", {0x10, "Space"}}}) {
        SCOPED_TRACE(name);
        auto registered = hotkeys_->register_shortcut(shortcut, ShortcutPurpose::talk);
        EXPECT_FALSE(registered);
        if (!registered) {
            EXPECT_EQ(registered.error().kind, RefusalKind::unusable);
            EXPECT_FALSE(registered.error().detail.empty());
        }
    }
}

TEST_F(X11HotkeysTest, CombinationsTheServerKeepsAreRefusedAndTheirNeighboursWork) {
    // The X server's keymap turns Ctrl+Alt+F<n> into console switches and never passes
    // them on; a grab of them would be granted and never fire. The refusal says so: no
    // other program holds them, and none ever will let them go.
    for (const Shortcut& kept :
         {Shortcut{mod_ctrl | mod_alt, "F10"}, Shortcut{mod_ctrl | mod_alt, "F1"}}) {
        SCOPED_TRACE(kept.key);
        auto registered = hotkeys_->register_shortcut(kept, ShortcutPurpose::talk);
        ASSERT_FALSE(registered);
        EXPECT_EQ(registered.error().kind, RefusalKind::kept_by_desktop);
    }
    // Ctrl alone, and the pause key a fresh install has here, reach the shell.
    const Shortcut ctrl_f10{mod_ctrl, "F10"};
    auto default_pause = parse_shortcut(default_pause_shortcut);
    ASSERT_TRUE(default_pause);
    for (const Shortcut& shortcut : {ctrl_f10, *default_pause}) {
        SCOPED_TRACE(shortcut.key + " with " + std::to_string(shortcut.modifiers));
        reports_.clear();
        ASSERT_TRUE(hotkeys_->register_shortcut(shortcut, ShortcutPurpose::talk));
        std::vector<KeySym> held;
        if (shortcut.modifiers & mod_ctrl) held.push_back(XK_Control_L);
        if (shortcut.modifiers & mod_alt) held.push_back(XK_Alt_L);
        if (shortcut.modifiers & mod_shift) held.push_back(XK_Shift_L);
        held.push_back(XK_F10);
        for (KeySym key : held) fake_key(input_.get(), key, true);
        for (auto key = held.rbegin(); key != held.rend(); ++key)
            fake_key(input_.get(), *key, false);
        EXPECT_EQ(settle(), (std::vector<Report>{{shortcut, KeyTransition::pressed},
                                                 {shortcut, KeyTransition::released},
                                                 sentinel_pressed,
                                                 sentinel_released}));
        hotkeys_->unregister_shortcut(shortcut);
    }
}

// Runs setxkbmap on the test's X server, as a desktop's keyboard settings would; true when
// the layout is in place.
bool set_layout(const std::string& display, const std::string& layout) {
    std::string command =
        "setxkbmap -display " + display + " -layout " + layout + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST_F(X11HotkeysTest, LettersGrabTheKeyTheLayoutShowsThemOn) {
    // A letter names the key labelled with it, as the capture writes it: on a French
    // keyboard "Ctrl+Alt+A" is the key where a US keyboard has Q. A layout without Latin
    // letters leaves every letter on its US key. (Not K: the sentinel's key, pressed in the
    // same millisecond, would read as a repeat.)
    struct Case {
        const char* layout;
        const char* letter_code;
        const char* physical_code;  // the key pressed
        const char* us_code;        // the US key of the letter, which must not fire
    };
    for (const auto& c : std::initializer_list<Case>{
             {"fr", "KeyA", "KeyQ", "KeyA"},
             {"fr", "KeyM", "Semicolon", "KeyM"},
             {"fr", "KeyL", "KeyL", nullptr},
             {"ru", "KeyA", "KeyA", nullptr},
         }) {
        SCOPED_TRACE(std::string(c.layout) + " " + c.letter_code);
        ASSERT_TRUE(set_layout(server_.display(), c.layout))
            << "setxkbmap could not set " << c.layout;
        reports_.clear();
        const Shortcut letter{mod_ctrl | mod_alt, c.letter_code};
        ASSERT_TRUE(hotkeys_->register_shortcut(letter, ShortcutPurpose::talk));
        auto press = [&](const char* code) {
            auto keycode = x_keycode_of_code(code);
            ASSERT_TRUE(keycode);
            keys({XK_Control_L, XK_Alt_L}, true);
            XTestFakeKeyEvent(input_.get(), *keycode, True, 0);
            XTestFakeKeyEvent(input_.get(), *keycode, False, 0);
            XSync(input_.get(), False);
            keys({XK_Alt_L, XK_Control_L}, false);
        };
        if (c.us_code != nullptr) {
            press(c.us_code);
            EXPECT_EQ(settle(), (std::vector<Report>{sentinel_pressed, sentinel_released}))
                << "the letter's US key fired";
            reports_.clear();
        }
        press(c.physical_code);
        EXPECT_EQ(settle(), (std::vector<Report>{{letter, KeyTransition::pressed},
                                                 {letter, KeyTransition::released},
                                                 sentinel_pressed,
                                                 sentinel_released}));
        // The grab went with the registration, whatever key it was.
        hotkeys_->unregister_shortcut(letter);
        reports_.clear();
        press(c.physical_code);
        EXPECT_EQ(settle(), (std::vector<Report>{sentinel_pressed, sentinel_released}));
    }
}

TEST_F(X11HotkeysTest, TwoLettersOnOneKeyAreNotBothTaken) {
    // A layout showing q where US keyboards have A, and a on no key at all: "A" stays on its
    // US key, and "Q" names the same key. Only the first can have it.
    Display* input = input_.get();
    KeySym q = XK_q, comma = XK_comma;
    XChangeKeyboardMapping(input, static_cast<int>(*x_keycode_of_code("KeyA")), 1, &q, 1);
    XChangeKeyboardMapping(input, static_cast<int>(*x_keycode_of_code("KeyQ")), 1, &comma, 1);
    XSync(input, False);
    const Shortcut ctrl_alt_a{mod_ctrl | mod_alt, "KeyA"};
    const Shortcut ctrl_alt_q{mod_ctrl | mod_alt, "KeyQ"};
    ASSERT_TRUE(hotkeys_->register_shortcut(ctrl_alt_a, ShortcutPurpose::talk));
    auto second = hotkeys_->register_shortcut(ctrl_alt_q, ShortcutPurpose::talk);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, RefusalKind::taken);
    // Letting go of the refused one leaves the first working.
    hotkeys_->unregister_shortcut(ctrl_alt_q);
    keys({XK_Control_L, XK_Alt_L}, true);
    XTestFakeKeyEvent(input, *x_keycode_of_code("KeyA"), True, 0);
    XTestFakeKeyEvent(input, *x_keycode_of_code("KeyA"), False, 0);
    XSync(input, False);
    keys({XK_Alt_L, XK_Control_L}, false);
    EXPECT_EQ(settle(), (std::vector<Report>{{ctrl_alt_a, KeyTransition::pressed},
                                             {ctrl_alt_a, KeyTransition::released},
                                             sentinel_pressed,
                                             sentinel_released}));
}

TEST_F(X11HotkeysTest, KeymapChangeHoldsBackNoKeyBehindIt) {
    // A keymap change makes the event thread fetch the new map from the server; the key
    // events that come in while it waits for the answer must still be handled at once.
    ASSERT_TRUE(hotkeys_->register_shortcut(talk, ShortcutPurpose::talk));
    int first = 0, last = 0;
    XDisplayKeycodes(input_.get(), &first, &last);
    Display* input = input_.get();
    auto code = [input](KeySym keysym) { return XKeysymToKeycode(input, keysym); };
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        reports_.clear();
        KeySym spare = round % 2 == 0 ? XK_F20 : XK_F21;
        XChangeKeyboardMapping(input, last, 1, &spare, 1);
        for (KeySym keysym : {KeySym{XK_Control_L}, KeySym{XK_Alt_L}, KeySym{XK_space}})
            XTestFakeKeyEvent(input, code(keysym), True, 0);
        for (KeySym keysym : {KeySym{XK_space}, KeySym{XK_Alt_L}, KeySym{XK_Control_L}})
            XTestFakeKeyEvent(input, code(keysym), False, 0);
        XSync(input, False);
        ASSERT_TRUE(reports_.wait_for([](const std::vector<Report>& items) {
            return items.size() >= 2;
        })) << "the keys behind the keymap change were never handled";
        EXPECT_EQ(reports_.items(), (std::vector<Report>{talk_pressed, talk_released}));
    }
}

TEST_F(X11HotkeysTest, HandlerMayUnregisterItsOwnShortcut) {
    ASSERT_TRUE(hotkeys_->register_shortcut(talk, ShortcutPurpose::talk));
    hotkeys_->set_handler([this](const Shortcut& shortcut, KeyTransition transition) {
        if (shortcut == talk && transition == KeyTransition::pressed)
            hotkeys_->unregister_shortcut(talk);
        reports_.add({shortcut, transition});
    });
    press_talk();
    release_talk();
    ASSERT_TRUE(wait_for_report(talk_released));
    press_talk();
    release_talk();
    // The key that was down when its shortcut went still reports its release; the next
    // press is no longer the shell's.
    EXPECT_EQ(settle(), (std::vector<Report>{talk_pressed, talk_released, sentinel_pressed,
                                             sentinel_released}));
}

TEST(X11Hotkeys, UnopenableDisplayRefusesRegistration) {
    X11GlobalHotkeys hotkeys(":4095");
    EXPECT_FALSE(hotkeys.connected());
    EXPECT_FALSE(hotkeys.register_shortcut(talk, ShortcutPurpose::talk));
    hotkeys.unregister_shortcut(talk);
}

}  // namespace
}  // namespace vt
