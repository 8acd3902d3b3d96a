// The keyboard adapters against real X servers: key states typed through XTest, the
// groups of a keymap loaded with xkbcomp as layouts and what keys type in them, the
// foreground window with and without a window manager (openbox), and the main window's
// key events reaching the handler before the page in a WebKitGTK window.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/layout_letters.hpp"
#include "platform/linux/linux_webview.hpp"
#include "platform/linux/virtual_keys.hpp"
#include "platform/linux/x11_foreground_window.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/x11_keycodes.hpp"
#include "support/display_session.hpp"
// Last: Xlib's macros would rewrite names in the headers above.
#include <X11/Xatom.h>
#include "integration/keys/x_test_server.hpp"
#include "platform/linux/x11_error_trap.hpp"
#include "support/windows_virtual_keys.hpp"

extern char** environ;

namespace vt {
namespace {

using testing::DisplayPtr;
using testing::open_display;
using testing::XvfbServer;

const bool display_registered = testing::register_display_session();

constexpr std::chrono::seconds settle_limit{30};

// Polls until done() holds or the limit passes; for state the test cannot be told about.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = settle_limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

unsigned keycode(const char* code) {
    auto found = x_keycode_of_code(code);
    EXPECT_TRUE(found) << code;
    return found.value_or(0);
}

void set_key(Display* input, const char* code, bool down) {
    XTestFakeKeyEvent(input, keycode(code), down ? True : False, CurrentTime);
    XSync(input, False);
}

std::vector<char*> environment_with_display(const std::string& display,
                                            std::vector<std::string>& storage) {
    storage.clear();
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string_view(*entry).rfind("DISPLAY=", 0) != 0) storage.emplace_back(*entry);
    storage.push_back("DISPLAY=" + display);
    std::vector<char*> pointers;
    for (auto& entry : storage) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A program the test starts on a display and stops when it goes away.
class Program {
public:
    Program(std::vector<std::string> args, const std::string& display) {
        std::vector<std::string> storage;
        auto env = environment_with_display(display, storage);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Their chatter (xkbcomp's warnings about keys X cannot have) is of no interest.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), env.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() { stop(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    // Stops the program and waits until it has ended.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Waits for the program to end by itself; its exit status, or -1.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// --- the virtual-key table ---

TEST(VirtualKeys, CodesHaveTheirWindowsVirtualKeys) {
    // Every key of the layout check, and the keys only key events name.
    auto expected = testing::layout_check_virtual_keys();
    expected.insert({{"CapsLock", 0x14},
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
                     {"MetaRight", 0x5C}});
    for (const auto& [code, virtual_key] : expected) {
        SCOPED_TRACE(code);
        EXPECT_EQ(event_virtual_key_of_code(code), virtual_key);
        // A key event of the physical key reports the same virtual key.
        EXPECT_EQ(virtual_key_of_x_keycode(keycode(code.c_str())), virtual_key);
    }
    EXPECT_FALSE(event_virtual_key_of_code("IntlRo"));
    EXPECT_FALSE(event_virtual_key_of_code("NoSuchKey"));
    EXPECT_EQ(virtual_key_of_x_keycode(0), 0u);
    EXPECT_EQ(virtual_key_of_x_keycode(255), 0u);
}

TEST(VirtualKeys, GenericVirtualKeysStandForBothKeysAndSidedOnesForOne) {
    struct Case {
        std::uint32_t virtual_key;
        std::vector<const char*> codes;  // the main key first
    };
    for (const auto& [virtual_key, codes] : std::initializer_list<Case>{
             {0x10, {"ShiftLeft", "ShiftRight"}},
             {0x11, {"ControlLeft", "ControlRight"}},
             {0x12, {"AltLeft", "AltRight"}},
             {0xA0, {"ShiftLeft"}},
             {0xA1, {"ShiftRight"}},
             {0xA2, {"ControlLeft"}},
             {0xA3, {"ControlRight"}},
             {0xA4, {"AltLeft"}},
             {0xA5, {"AltRight"}},
             {0x5B, {"MetaLeft"}},
             {0x5C, {"MetaRight"}},
             {0x0D, {"Enter", "NumpadEnter"}},
             {0x45, {"KeyE"}},
             {0x00, {}},
             {0xFF, {}},
         }) {
        SCOPED_TRACE(virtual_key);
        std::vector<unsigned> expected;
        for (const char* code : codes) expected.push_back(keycode(code));
        EXPECT_EQ(x_keycodes_of_virtual_key(virtual_key), expected);
    }
}

// --- letters as the layout shows them ---

// What a layout shows on each key, by the key's US position.
using Shown = std::map<std::string, char>;

LetterOnKey letters_of(const Shown& moved, bool latin = true) {
    return [moved, latin](unsigned keycode) -> std::optional<char> {
        if (!latin) return std::nullopt;
        auto code = code_of_x_keycode(keycode);
        if (!code) return std::nullopt;
        if (auto found = moved.find(std::string(*code)); found != moved.end()) {
            if (found->second == 0) return std::nullopt;
            return found->second;
        }
        if (code->size() == 4 && code->starts_with("Key")) return (*code)[3];
        return std::nullopt;
    };
}

TEST(LayoutLetters, ALetterNamesTheKeyThatShowsItAndKeyEventsNameItBack) {
    struct Case {
        const char* layout;
        LetterOnKey shown;
        std::vector<std::pair<char, const char*>> letter_keys;          // letter -> key
        std::vector<std::pair<const char*, std::uint32_t>> key_events;  // key -> virtual key
    };
    // AZERTY swaps A/Q and Z/W, puts M right of L and a comma where US has M.
    const Shown azerty{{"KeyQ", 'A'}, {"KeyA", 'Q'}, {"KeyW", 'Z'},
                       {"KeyZ", 'W'}, {"KeyM", 0},   {"Semicolon", 'M'}};
    // A slip of a layout: two keys show A, none shows Q.
    const Shown twice_a{{"KeyQ", 'A'}};
    for (const auto& c : std::vector<Case>{
             {"us",
              letters_of({}),
              {{'A', "KeyA"}, {'Q', "KeyQ"}, {'M', "KeyM"}},
              {{"KeyA", 0x41}, {"KeyM", 0x4D}, {"Semicolon", 0xBA}}},
             {"azerty",
              letters_of(azerty),
              {{'A', "KeyQ"}, {'Q', "KeyA"}, {'M', "Semicolon"}, {'K', "KeyK"}},
              {{"KeyQ", 0x41},
               {"KeyA", 0x51},
               {"Semicolon", 0x4D},
               {"KeyM", 0},  // its letter lives elsewhere: nothing written from it
               {"KeyK", 0x4B},
               {"Digit1", 0x31},
               {"Space", 0x20},
               {"F10", 0x79}}},
             {"no Latin letters",
              letters_of({}, false),
              {{'A', "KeyA"}, {'M', "KeyM"}},
              {{"KeyA", 0x41}, {"KeyM", 0x4D}}},
             {"A twice",
              letters_of(twice_a),
              {{'A', "KeyA"}, {'Q', "KeyQ"}},
              {{"KeyA", 0x41}, {"KeyQ", 0x51}}},
         }) {
        SCOPED_TRACE(c.layout);
        for (auto [letter, code] : c.letter_keys)
            EXPECT_EQ(keycode_of_letter(letter, c.shown), keycode(code)) << letter;
        for (auto [code, virtual_key] : c.key_events)
            EXPECT_EQ(layout_virtual_key(keycode(code), c.shown), virtual_key) << code;
        // Whatever a key event names as a letter names that very key again: the shortcut
        // the capture writes grabs the key that was pressed.
        for (unsigned key = 8; key <= 255; ++key) {
            std::uint32_t named = layout_virtual_key(key, c.shown);
            if (named >= 0x41 && named <= 0x5A) {
                EXPECT_EQ(keycode_of_letter(static_cast<char>(named), c.shown), key) << key;
            }
        }
    }
}

// --- an X server of the test's own ---

class OwnXServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.error().empty()) GTEST_SKIP() << "no X server: " << server_.error();
        // Held for the whole test: Xvfb resets its keymap and properties when its last
        // client leaves, which would undo what the test set up between two programs.
        input_ = open_display(server_.display());
        ASSERT_TRUE(input_);
    }

    Display* input() { return input_.get(); }
    const std::string& display() const { return server_.display(); }

    XvfbServer server_;
    DisplayPtr input_;
};

// --- key states ---

using KeyStatesTest = OwnXServer;

TEST_F(KeyStatesTest, KeysReadDownWhileHeldAndUpOnceReleased) {
    X11KeyStates states(display());
    ASSERT_TRUE(states.connected()) << states.connected().error();
    struct Case {
        const char* code;
        std::vector<std::uint32_t> down;  // while the key is held
        std::vector<std::uint32_t> up;    // stay up meanwhile
    };
    for (const auto& [code, down, up] : std::initializer_list<Case>{
             {"ShiftLeft", {0x10, 0xA0}, {0xA1, 0x11, 0x12}},
             {"ShiftRight", {0x10, 0xA1}, {0xA0}},
             {"ControlLeft", {0x11, 0xA2}, {0xA3, 0x10}},
             {"ControlRight", {0x11, 0xA3}, {0xA2}},
             {"AltLeft", {0x12, 0xA4}, {0xA5, 0x11}},
             // AltGr: the physical right Alt key, whatever the layout makes of it.
             {"AltRight", {0x12, 0xA5}, {0xA4, 0x11}},
             {"MetaLeft", {0x5B}, {0x5C, 0x12}},
             {"MetaRight", {0x5C}, {0x5B}},
             {"Space", {0x20}, {0x10, 0x11, 0x12}},
             {"F9", {0x78}, {0x77}},
         }) {
        SCOPED_TRACE(code);
        auto all = [&](const std::vector<std::uint32_t>& keys, bool is_down) {
            for (auto key : keys)
                if (states.is_down(key) != is_down) return false;
            return true;
        };
        EXPECT_TRUE(all(down, false));
        set_key(input(), code, true);
        EXPECT_TRUE(eventually([&] { return all(down, true); }));
        EXPECT_TRUE(all(up, false));
        set_key(input(), code, false);
        EXPECT_TRUE(eventually([&] { return all(down, false); }));
    }
    EXPECT_FALSE(states.is_down(0xFF));  // no such key
}

TEST_F(KeyStatesTest, KeyStatesAreReadFromSeveralThreadsAtOnce) {
    X11KeyStates states(display());
    set_key(input(), "ShiftLeft", true);
    ASSERT_TRUE(eventually([&] { return states.is_down(0x10); }));
    std::vector<std::thread> readers;
    std::atomic<int> wrong = 0;
    for (int reader = 0; reader < 4; ++reader)
        readers.emplace_back([&] {
            for (int round = 0; round < 200; ++round)
                if (!states.is_down(0xA0) || states.is_down(0xA1)) ++wrong;
        });
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    set_key(input(), "ShiftLeft", false);
}

TEST(KeyboardAdapters, UnopenableDisplayGivesNothing) {
    const std::string nowhere = ":65001";
    X11KeyStates states(nowhere);
    EXPECT_FALSE(states.connected());
    EXPECT_FALSE(states.is_down(0x10));

    X11KeyboardLayouts layouts(nowhere);
    EXPECT_FALSE(layouts.connected());
    EXPECT_EQ(layouts.foreground_layout(), 0u);
    EXPECT_TRUE(layouts.installed_layouts().empty());
    EXPECT_EQ(layouts.scan_code(0x45, 1), 0u);
    KeyboardState state{};
    std::array<char16_t, 8> out{};
    EXPECT_EQ(layouts.to_unicode(0x45, 26, state, out, 1), 0);

    X11ForegroundWindow foreground(nowhere);
    EXPECT_FALSE(foreground.connected());
    EXPECT_EQ(foreground.current(), 0u);
}

// --- layouts ---

// Group 1 is plain US. Group 2 is US international (dead keys at the base level, AltGr
// characters on a level-three shift that Ctrl+Alt does not reach) with two keys whose key
// type picks a level with Ctrl+Alt, as a layout can define: E types the euro sign and
// Semicolon is a dead acute.
const char* two_group_keymap = R"xkb(xkb_keymap {
    xkb_keycodes { include "evdev+aliases(qwerty)" };
    xkb_types {
        include "complete"
        type "TEST_CTRL_ALT" {
            modifiers = Control+Mod1;
            map[Control+Mod1] = Level2;
            level_name[Level1] = "Base";
            level_name[Level2] = "Ctrl+Alt";
        };
    };
    xkb_compat { include "complete" };
    xkb_symbols {
        include "pc+us+us(intl):2+inet(evdev)"
        key <AD03> {
            type[Group1] = "ALPHABETIC", symbols[Group1] = [ e, E ],
            type[Group2] = "TEST_CTRL_ALT", symbols[Group2] = [ e, EuroSign ]
        };
        key <AC10> {
            symbols[Group1] = [ semicolon, colon ],
            type[Group2] = "TEST_CTRL_ALT", symbols[Group2] = [ semicolon, dead_acute ]
        };
    };
};
)xkb";

KeyboardState state_with(std::initializer_list<std::uint32_t> down) {
    KeyboardState state{};
    for (auto key : down) state[key] = 0x80;
    return state;
}

// What the layout check sets: Ctrl and Alt, generic and left.
const KeyboardState ctrl_alt = state_with({0x11, 0x12, 0xA2, 0xA4});
const KeyboardState ctrl_alt_shift = state_with({0x11, 0x12, 0xA2, 0xA4, 0x10, 0xA0});

class LayoutsTest : public OwnXServer {
protected:
    void SetUp() override {
        OwnXServer::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        load_keymap(two_group_keymap);
        if (HasFatalFailure()) return;
        layouts_ = std::make_unique<X11KeyboardLayouts>(display());
        ASSERT_TRUE(layouts_->connected()) << layouts_->connected().error();
    }

    void load_keymap(const char* text) {
        auto file = std::filesystem::temp_directory_path() /
                    ("vt-keymap-" + std::to_string(getpid()) + ".xkb");
        std::ofstream(file) << text;
        Program xkbcomp({"xkbcomp", "-w", "0", file.string(), display()}, display());
        ASSERT_TRUE(xkbcomp.started()) << "xkbcomp could not be started";
        int status = xkbcomp.wait();
        std::filesystem::remove(file);
        ASSERT_EQ(status, 0) << "xkbcomp failed";
    }

    // What to_unicode typed: the text, or "dead" for a dead key.
    std::u16string typed(std::uint32_t virtual_key, const KeyboardState& state,
                         LayoutHandle layout) {
        std::array<char16_t, 8> out{};
        int count = layouts_->to_unicode(virtual_key, layouts_->scan_code(virtual_key, layout),
                                         state, out, layout);
        if (count < 0) return u"dead";
        return std::u16string(out.data(), static_cast<std::size_t>(count));
    }

    void lock_group(unsigned group) {
        XkbLockGroup(input(), XkbUseCoreKbd, group);
        XSync(input(), False);
    }

    std::unique_ptr<X11KeyboardLayouts> layouts_;
};

// Text for a failure message: ASCII as it is, anything else as U+XXXX.
std::string printable(const std::u16string& text) {
    std::string out;
    for (char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(unit));
            out += code;
        }
    }
    return out;
}

TEST_F(LayoutsTest, GroupsAreTheLayoutsAndTheCurrentGroupIsTheForegroundOne) {
    EXPECT_EQ(layouts_->installed_layouts(), (std::vector<LayoutHandle>{1, 2}));
    EXPECT_EQ(layouts_->foreground_layout(), 1u);
    lock_group(1);
    EXPECT_TRUE(eventually([&] { return layouts_->foreground_layout() == 2u; }));
    lock_group(0);
    EXPECT_TRUE(eventually([&] { return layouts_->foreground_layout() == 1u; }));
}

TEST_F(LayoutsTest, ScanCodesAreTheKeysKeycodesInEveryLayout) {
    struct Case {
        std::uint32_t virtual_key;
        LayoutHandle layout;
        unsigned expected;
    };
    for (auto [virtual_key, layout, expected] : std::initializer_list<Case>{
             {0x45, 1, keycode("KeyE")},
             {0x45, 2, keycode("KeyE")},
             {0x20, 1, keycode("Space")},
             {0x79, 2, keycode("F10")},
             {0x0D, 1, keycode("Enter")},
             {0xBA, 2, keycode("Semicolon")},
             {0xFF, 1, 0},  // no such virtual key
             {0x45, 0, 0},  // never a layout
             {0x45, 3, 0},  // no third group
             {0x45, ~LayoutHandle{0}, 0},
         }) {
        SCOPED_TRACE(::testing::Message() << virtual_key << " in " << layout);
        EXPECT_EQ(layouts_->scan_code(virtual_key, layout), expected);
    }
}

TEST_F(LayoutsTest, CtrlAltTypesOnlyWhereTheKeyTypeUsesIt) {
    struct Case {
        std::uint32_t virtual_key;
        const KeyboardState* state;
        LayoutHandle layout;
        std::u16string expected;
    };
    const KeyboardState plain{};
    const KeyboardState shift = state_with({0x10, 0xA0});
    const KeyboardState right_alt_only = state_with({0xA5});
    const KeyboardState right_ctrl_alt = state_with({0xA3, 0xA5});
    for (const auto& [virtual_key, state, layout, expected] : std::initializer_list<Case>{
             {0x45, &ctrl_alt, 2, u"\u20AC"},
             {0x45, &ctrl_alt_shift, 2, u"\u20AC"},
             {0x45, &right_ctrl_alt, 2, u"\u20AC"},  // the sided codes count as well
             {0x45, &ctrl_alt, 1, u""},              // Ctrl+Alt+E is a shortcut on US
             {0x45, &right_alt_only, 2, u""},        // Alt alone leaves the key at its base level
             {0xBA, &ctrl_alt, 2, u"dead"},
             {0xBA, &ctrl_alt, 1, u""},
             // US international's dead keys and AltGr characters are not reached by
             // Ctrl+Alt: Ctrl and Alt stay shortcut modifiers there.
             {0xDE, &ctrl_alt, 2, u""},
             {0x51, &ctrl_alt, 2, u""},
             {0x20, &ctrl_alt, 1, u""},
             {0x20, &ctrl_alt, 2, u""},
             {0x70, &ctrl_alt, 1, u""},  // the keymap's Ctrl+Alt+F1 is a VT switch, no text
             {0x79, &ctrl_alt, 2, u""},
             {0x87, &ctrl_alt, 1, u""},
             // Without Ctrl or Alt a key types as usual, dead keys included.
             {0x45, &plain, 1, u"e"},
             {0x45, &shift, 1, u"E"},
             {0x45, &shift, 2, u"e"},  // the type ignores Shift there
             {0xDE, &plain, 2, u"dead"},
             {0xDE, &plain, 1, u"'"},
             {0x45, &ctrl_alt, 0, u""},  // not a layout
             {0x45, &ctrl_alt, 3, u""},
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << virtual_key << " in " << layout);
        EXPECT_EQ(printable(typed(virtual_key, *state, layout)), printable(expected));
    }
    for (std::uint32_t letter = 0x41; letter <= 0x5A; ++letter) {
        SCOPED_TRACE(static_cast<char>(letter));
        EXPECT_EQ(printable(typed(letter, ctrl_alt, 1)), "");
        EXPECT_EQ(printable(typed(letter, ctrl_alt_shift, 1)), "");
    }
}

TEST_F(LayoutsTest, TypingLeavesTheRealKeyboardStateAlone) {
    lock_group(0);
    EXPECT_EQ(printable(typed(0xBA, ctrl_alt, 2)), "dead");
    EXPECT_EQ(printable(typed(0x45, ctrl_alt, 2)), "U+20AC");
    XkbStateRec state{};
    ASSERT_EQ(XkbGetState(input(), XkbUseCoreKbd, &state), 0);
    EXPECT_EQ(state.group, 0);
    EXPECT_EQ(state.mods, 0);
    EXPECT_EQ(state.locked_mods, 0);
    EXPECT_EQ(state.latched_mods, 0);
    // A dead key is never left pending: the same key answers the same again.
    EXPECT_EQ(printable(typed(0xBA, ctrl_alt, 2)), "dead");
    EXPECT_EQ(printable(typed(0xBA, KeyboardState{}, 2)), ";");
}

TEST_F(LayoutsTest, AChangeOfLayoutsIsSeenAtTheNextCall) {
    ASSERT_EQ(layouts_->installed_layouts(), (std::vector<LayoutHandle>{1, 2}));
    // Compiled by the server from the rules, as a desktop's settings would.
    Program setxkbmap({"setxkbmap", "-layout", "us"}, display());
    ASSERT_TRUE(setxkbmap.started()) << "setxkbmap could not be started";
    ASSERT_EQ(setxkbmap.wait(), 0) << "setxkbmap failed";
    EXPECT_EQ(layouts_->installed_layouts(), (std::vector<LayoutHandle>{1}));
    EXPECT_EQ(printable(typed(0x45, ctrl_alt, 2)), "");
    EXPECT_EQ(layouts_->scan_code(0x45, 2), 0u);

    load_keymap(two_group_keymap);
    EXPECT_EQ(printable(typed(0x45, ctrl_alt, 2)), "U+20AC");
    EXPECT_EQ(layouts_->installed_layouts(), (std::vector<LayoutHandle>{1, 2}));
}

TEST_F(LayoutsTest, LettersAreFoundOnTheKeyEachLayoutShowsThemOn) {
    // US and French: the layout check asks each layout about the key that shows the letter,
    // as Windows maps a letter's virtual key in each layout.
    Program setxkbmap({"setxkbmap", "-layout", "us,fr"}, display());
    ASSERT_TRUE(setxkbmap.started()) << "setxkbmap could not be started";
    ASSERT_EQ(setxkbmap.wait(), 0) << "setxkbmap failed";
    struct Case {
        std::uint32_t virtual_key;
        LayoutHandle layout;
        const char* code;
    };
    for (auto [virtual_key, layout, code] : std::initializer_list<Case>{
             {0x41, 1, "KeyA"},
             {0x41, 2, "KeyQ"},
             {0x51, 2, "KeyA"},
             {0x4D, 2, "Semicolon"},
             {0x4B, 2, "KeyK"},
             {0x31, 2, "Digit1"},  // digits keep their place
         }) {
        SCOPED_TRACE(::testing::Message() << std::hex << virtual_key << " in " << layout);
        EXPECT_EQ(layouts_->scan_code(virtual_key, layout), keycode(code));
    }
    EXPECT_EQ(printable(typed(0x41, KeyboardState{}, 2)), "a");
    EXPECT_EQ(printable(typed(0x4D, KeyboardState{}, 2)), "m");
}

// --- the foreground window ---

class ForegroundTest : public OwnXServer {
protected:
    Window root() { return XDefaultRootWindow(input()); }

    Window make_window(Window parent, int x, bool mapped = true) {
        Window window = XCreateSimpleWindow(input(), parent, x, 10, 200, 150, 0, 0, 0);
        if (mapped) XMapWindow(input(), window);
        XSync(input(), False);
        return window;
    }

    void set_window_property(Window on, const char* name, Window value) {
        long data = static_cast<long>(value);
        XChangeProperty(input(), on, XInternAtom(input(), name, False), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&data), 1);
        XSync(input(), False);
    }

    Window window_property(Window on, const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window value = 0;
        if (XGetWindowProperty(input(), on, XInternAtom(input(), name, False), 0, 1, False,
                               XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data != nullptr && count == 1 && format == 32)
            value = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr) XFree(data);
        return value;
    }

    void focus(Window window) {
        XSetInputFocus(input(), window, RevertToPointerRoot, CurrentTime);
        XSync(input(), False);
    }

    // What a pager asks of the window manager (xdotool windowactivate does the same).
    void activate(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(input(), "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(input(), root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XSync(input(), False);
    }
};

TEST_F(ForegroundTest, WithoutAWindowManagerTheFocusedTopLevelWindowIsInFront) {
    X11ForegroundWindow foreground(display());
    ASSERT_TRUE(foreground.connected()) << foreground.connected().error();
    focus(PointerRoot);
    EXPECT_EQ(foreground.current(), 0u);

    Window top = make_window(root(), 10);
    Window inner = make_window(top, 5);
    Window innermost = make_window(inner, 2);
    // Toolkits focus a child of their window (GDK a hidden one); the window is in front.
    focus(innermost);
    EXPECT_EQ(foreground.current(), top);
    focus(top);
    EXPECT_EQ(foreground.current(), top);
    focus(0);  // None
    EXPECT_EQ(foreground.current(), 0u);

    // _NET_ACTIVE_WINDOW counts only while the manager that set it runs: its check window
    // must exist and name itself.
    Window other = make_window(root(), 300);
    set_window_property(root(), "_NET_ACTIVE_WINDOW", other);
    focus(inner);
    EXPECT_EQ(foreground.current(), top);
    Window check = make_window(root(), 0, false);
    set_window_property(root(), "_NET_SUPPORTING_WM_CHECK", check);
    EXPECT_EQ(foreground.current(), top);
    set_window_property(check, "_NET_SUPPORTING_WM_CHECK", check);
    EXPECT_EQ(foreground.current(), other);
    XDestroyWindow(input(), check);
    XSync(input(), False);
    EXPECT_EQ(foreground.current(), top);
}

TEST_F(ForegroundTest, UnderAWindowManagerItsActiveWindowIsInFront) {
    X11ForegroundWindow foreground(display());
    Program openbox({"openbox", "--sm-disable"}, display());
    if (!openbox.started()) GTEST_SKIP() << "openbox could not be started";
    ASSERT_TRUE(eventually([&] {
        Window check = window_property(root(), "_NET_SUPPORTING_WM_CHECK");
        return check != 0 && window_property(check, "_NET_SUPPORTING_WM_CHECK") == check;
    })) << "openbox did not start managing the display";

    Window first = make_window(root(), 10);
    Window second = make_window(root(), 400);
    for (Window window : {first, second, first}) {
        SCOPED_TRACE(window);
        // Asked again until it happens: the manager ignores windows it has not taken on.
        int round = 0;
        EXPECT_TRUE(eventually([&] {
            if (round++ % 40 == 0) activate(window);
            // The manager's frame holds the focus; the answer is the application's window.
            return foreground.current() == window;
        })) << "in front: "
            << foreground.current();
    }

    // A manager that ended leaves its properties behind; the input focus counts again.
    openbox.stop();
    XMapRaised(input(), second);
    XSync(input(), False);
    X11ErrorTrap trap(input());
    XSetInputFocus(input(), second, RevertToPointerRoot, CurrentTime);
    ASSERT_EQ(trap.sync(), Success);
    EXPECT_EQ(foreground.current(), second);
}

// --- the main window's key events ---

struct KeyReport {
    KeyEventKind kind;
    std::uint32_t virtual_key;
    bool operator==(const KeyReport&) const = default;
};

void PrintTo(const KeyReport& report, std::ostream* out) {
    const char* kinds[] = {"key_down", "key_up", "system_key_down", "system_key_up"};
    *out << kinds[static_cast<int>(report.kind)] << " 0x" << std::hex << report.virtual_key;
}

std::string percent_encoded(std::string_view text) {
    std::string out;
    for (char byte : text) {
        auto c = static_cast<unsigned char>(byte);
        if (std::isalnum(c) != 0) {
            out += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

// Records every key event the page sees, in the capture phase so that nothing in the
// page can hide one.
const char* key_page = R"(<!doctype html><title>keys</title><script>
window.seen = [];
for (const kind of ['keydown', 'keyup'])
  addEventListener(kind, (e) => seen.push(kind + ':' + e.code), true);
</script><p>keys</p>)";

constexpr std::chrono::seconds page_limit{60};

class MainWindowKeys : public ::testing::Test {
protected:
    void SetUp() override {
        VT_REQUIRE_DISPLAY();
        const char* name = std::getenv("DISPLAY");
        ASSERT_NE(name, nullptr);
        display_ = name;
        input_ = open_display(display_);
        ASSERT_TRUE(input_);

        LinuxWebviewOptions options;
        options.end_loop = [](int) {};
        webview_ = std::make_unique<LinuxWebview>(std::move(options));
        WebviewHandlers handlers;
        handlers.allow_navigation = [](std::string_view) { return true; };
        handlers.key_event = [this](KeyEventKind kind, std::uint32_t virtual_key,
                                    const HeldModifiers& held) {
            reports_.push_back({kind, virtual_key});
            held_.push_back(held);
            return swallow_(virtual_key);
        };
        WindowSpec spec;
        spec.label = WindowLabel::main;
        spec.url = "data:text/html;charset=utf-8," + percent_encoded(key_page);
        spec.title = "keys";
        spec.inner_size = {480, 320};
        ASSERT_TRUE(webview_->create_window(spec, std::move(handlers)));
        ASSERT_TRUE(wait_for_value(
            "document.readyState === 'complete' && Array.isArray(window.seen)", "true"));
    }

    void TearDown() override {
        webview_.reset();
        testing::drain_main_context();
    }

    // Brings the main window to the front and waits until its page has the keyboard.
    void bring_to_front(X11ForegroundWindow& foreground) {
        ASSERT_TRUE(webview_->focus(WindowLabel::main));
        std::uintptr_t handle = webview_->native_handle(WindowLabel::main);
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(testing::wait_until([&] { return foreground.current() == handle; }, page_limit))
            << "in front: " << foreground.current() << ", main window: " << handle;
        ASSERT_TRUE(wait_for_value("document.hasFocus()", "true"));
    }

    std::optional<std::string> eval(const std::string& script) {
        std::optional<Result<std::string>> result;
        webview_->evaluate_with_result(WindowLabel::main, script,
                                       [&](Result<std::string> value) { result = value; });
        if (!testing::wait_until([&] { return result.has_value(); }, page_limit))
            return std::nullopt;
        if (!*result) return "error: " + result->error();
        return **result;
    }

    bool wait_for_value(const std::string& script, const std::string& expected) {
        std::string last;
        bool reached = testing::wait_until(
            [&] {
                last = eval(script).value_or("no answer");
                return last == expected;
            },
            page_limit);
        EXPECT_TRUE(reached) << script << " stayed " << last;
        return reached;
    }

    std::vector<std::string> seen() {
        auto value = eval("JSON.stringify(window.seen)");
        if (!value) return {"no answer"};
        // The completion value is the JSON text of a string holding the JSON array.
        return nlohmann::json::parse(nlohmann::json::parse(*value).get<std::string>())
            .get<std::vector<std::string>>();
    }

    void keys(std::initializer_list<std::pair<const char*, bool>> presses) {
        for (auto [code, down] : presses) set_key(input_.get(), code, down);
    }

    bool wait_for_reports(std::size_t count) {
        return testing::wait_until([&] { return reports_.size() >= count; }, page_limit);
    }

    std::string display_;
    DisplayPtr input_;
    std::unique_ptr<LinuxWebview> webview_;
    std::vector<KeyReport> reports_;
    std::vector<HeldModifiers> held_;  // what each reported event carried
    std::function<bool(std::uint32_t)> swallow_ = [](std::uint32_t) { return false; };
};

constexpr auto down = KeyEventKind::key_down;
constexpr auto up = KeyEventKind::key_up;
constexpr auto system_down = KeyEventKind::system_key_down;
constexpr auto system_up = KeyEventKind::system_key_up;

TEST_F(MainWindowKeys, TheHandlerSeesKeysFirstAndWhatItSwallowsNeverReachesThePage) {
    X11ForegroundWindow foreground(display_);
    bring_to_front(foreground);

    swallow_ = [](std::uint32_t virtual_key) { return virtual_key == 0x20; };
    keys({{"ControlLeft", true},
          {"Space", true},
          {"Space", false},
          {"ControlLeft", false},
          {"KeyA", true},
          {"KeyA", false}});
    ASSERT_TRUE(wait_for_value("seen.includes('keyup:KeyA')", "true"));
    EXPECT_EQ(reports_,
              (std::vector<KeyReport>{
                  {down, 0x11}, {down, 0x20}, {up, 0x20}, {up, 0x11}, {down, 0x41}, {up, 0x41}}));
    // Each event carries the modifiers held before it: Ctrl for Space, nothing for A.
    ASSERT_EQ(held_.size(), 6u);
    EXPECT_FALSE(held_[0].ctrl);
    EXPECT_TRUE(held_[1].ctrl);
    EXPECT_FALSE(held_[1].alt || held_[1].shift || held_[1].super || held_[1].alt_graph);
    EXPECT_FALSE(held_[4].ctrl);
    EXPECT_EQ(seen(), (std::vector<std::string>{"keydown:ControlLeft", "keyup:ControlLeft",
                                                "keydown:KeyA", "keyup:KeyA"}));

    // Passed on, the same keys reach the page.
    swallow_ = [](std::uint32_t) { return false; };
    reports_.clear();
    ASSERT_TRUE(eval("seen.length = 0"));
    keys({{"ControlLeft", true}, {"Space", true}, {"Space", false}, {"ControlLeft", false}});
    ASSERT_TRUE(wait_for_value("seen.includes('keyup:ControlLeft')", "true"));
    EXPECT_EQ(reports_,
              (std::vector<KeyReport>{{down, 0x11}, {down, 0x20}, {up, 0x20}, {up, 0x11}}));
    EXPECT_EQ(seen(), (std::vector<std::string>{"keydown:ControlLeft", "keydown:Space",
                                                "keyup:Space", "keyup:ControlLeft"}));
}

TEST_F(MainWindowKeys, KeysWithAltHeldAndNoCtrlAreSystemKeys) {
    X11ForegroundWindow foreground(display_);
    bring_to_front(foreground);
    swallow_ = [](std::uint32_t) { return true; };

    keys({{"AltLeft", true}, {"KeyK", true}, {"KeyK", false}, {"AltLeft", false}});
    ASSERT_TRUE(wait_for_reports(4));
    EXPECT_EQ(reports_,
              (std::vector<KeyReport>{
                  {system_down, 0x12}, {system_down, 0x4B}, {system_up, 0x4B}, {system_up, 0x12}}));

    reports_.clear();
    keys({{"ControlLeft", true},
          {"AltLeft", true},
          {"KeyK", true},
          {"KeyK", false},
          {"AltLeft", false},
          {"ControlLeft", false}});
    ASSERT_TRUE(wait_for_reports(6));
    EXPECT_EQ(reports_,
              (std::vector<KeyReport>{
                  {down, 0x11}, {down, 0x12}, {down, 0x4B}, {up, 0x4B}, {up, 0x12}, {up, 0x11}}));

    // Right Alt and a key without a virtual key (a keycode no key of the table has).
    reports_.clear();
    keys({{"AltRight", true}, {"AltRight", false}, {"IntlRo", true}, {"IntlRo", false}});
    ASSERT_TRUE(wait_for_reports(4));
    EXPECT_EQ(reports_, (std::vector<KeyReport>{
                            {system_down, 0x12}, {system_up, 0x12}, {down, 0x00}, {up, 0x00}}));
    EXPECT_EQ(seen(), std::vector<std::string>{});
}

TEST_F(MainWindowKeys, LetterKeysAreNamedAsTheLayoutShowsThem) {
    X11ForegroundWindow foreground(display_);
    bring_to_front(foreground);
    swallow_ = [](std::uint32_t) { return true; };
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    // GDK reads the keymap again once it has heard of the change.
    auto shows_a_on = [&](const char* code) {
        GdkKeymapKey* keys = nullptr;
        gint count = 0;
        bool found = false;
        if (gdk_keymap_get_entries_for_keyval(keymap, GDK_KEY_a, &keys, &count)) {
            for (gint i = 0; i < count; ++i)
                found = found || (keys[i].keycode == keycode(code) && keys[i].level == 0);
            g_free(keys);
        }
        return found;
    };
    auto set_layout = [&](const char* layout, const char* a_key) {
        Program setxkbmap({"setxkbmap", "-layout", layout}, display_);
        ASSERT_TRUE(setxkbmap.started()) << "setxkbmap could not be started";
        ASSERT_EQ(setxkbmap.wait(), 0) << "setxkbmap failed";
        ASSERT_TRUE(testing::wait_until([&] { return shows_a_on(a_key); }, page_limit))
            << "GDK never saw the " << layout << " layout";
    };
    set_layout("fr", "KeyQ");
    keys({{"KeyQ", true},
          {"KeyQ", false},
          {"KeyA", true},
          {"KeyA", false},
          {"Semicolon", true},
          {"Semicolon", false},
          {"KeyM", true},
          {"KeyM", false}});
    bool reported = wait_for_reports(8);
    set_layout("us", "KeyA");
    ASSERT_TRUE(reported);
    // A on the key US keyboards call Q, Q on A, M right of L; the key US keyboards call M
    // shows a comma on French ones, which no shortcut text names.
    EXPECT_EQ(reports_, (std::vector<KeyReport>{{down, 0x41},
                                                {up, 0x41},
                                                {down, 0x51},
                                                {up, 0x51},
                                                {down, 0x4D},
                                                {up, 0x4D},
                                                {down, 0x00},
                                                {up, 0x00}}));
}

// Last in the program: the window manager it starts stays in GTK's memory for a while.
TEST_F(MainWindowKeys, UnderAWindowManagerTheMainWindowIsInFrontWhenFocused) {
    Program openbox({"openbox", "--sm-disable"}, display_);
    if (!openbox.started()) GTEST_SKIP() << "openbox could not be started";
    X11ForegroundWindow foreground(display_);
    ASSERT_TRUE(testing::wait_until(
        [&] {
            // A manager is up once windows get its frame: the main window's parent changes.
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            auto handle = static_cast<Window>(webview_->native_handle(WindowLabel::main));
            if (XQueryTree(input_.get(), handle, &root, &parent, &children, &count) == 0)
                return false;
            if (children != nullptr) XFree(children);
            return parent != root;
        },
        page_limit))
        << "openbox did not manage the main window";
    bring_to_front(foreground);
    EXPECT_EQ(foreground.current(), webview_->native_handle(WindowLabel::main));
}

}  // namespace
}  // namespace vt
