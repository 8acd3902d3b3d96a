/*
 * Tests how the hotkey choice is kept and used. load_hotkeys and hotkeys_json turn file bytes into
 * a HotkeyChoice and back, save_hotkeys and read_hotkeys_file move that text through the settings
 * folder, and register_hotkeys_at_startup turns the choice into registrations, a side-button hook,
 * warnings and the taken list. apply_shortcut then moves one key at a time, and on_shortcut_event
 * sends presses to talking or to the tray's pause action. Every fixture is a KeysFixture whose sim
 * stands for the desktop, layouts, hook and notifier; tests that apply a key register at start-up
 * first, because apply_shortcut changes registrations that must already exist.
 */
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/talk.hpp"
#include "keys_fixture.hpp"
#include "tray/tray_state.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using testing::default_pause;
using testing::ptt;
using testing::shortcut;
using testing::tray_action;
using Strings = std::vector<std::string>;

// Layout 2 in the tests types characters with this key under Ctrl+Alt, and also under
// Ctrl+Shift+Alt.
constexpr std::uint32_t vk_e = 0x45;

// A bad member falls back alone. In the first case talk Ctrl+C falls back to Ctrl+Alt+Space while
// mode toggle is kept; wrong JSON types, "Toggle" in other letters, lowercase "f9", XButton1 as a
// pause key and texts that are too long all fall back.
TEST(LoadHotkeys, EachMemberFallsBackOnItsOwn) {
    struct Case {
        std::string_view bytes;
        HotkeyChoice expected;
    };
    // 9 bytes of "Ctrl+Alt+" plus 32 of K; a text this long is not taken from the file.
    const std::string long_talk = "Ctrl+Alt+" + std::string(32, 'K');  // 41 bytes
    const std::string long_pause = R"({"pause":")" + long_talk + R"("})";
    const std::string long_talk_file = R"({"talk":")" + long_talk + R"("})";
    // A default HotkeyChoice is Ctrl+Alt+Space, default_pause and hold mode, as the JSON test
    // below shows.
    const HotkeyChoice defaults;
    for (const auto& [bytes, expected] : std::initializer_list<Case>{
             {R"({"talk":"Ctrl+C","pause":"F8","mode":"toggle"})",
              {"Ctrl+Alt+Space", default_pause, true}},
             {"[]", defaults},
             {"not json", defaults},
             {"", defaults},
             {R"("Ctrl+Alt+K")", defaults},
             {R"({"talk":5,"pause":null,"mode":1})", defaults},
             {R"({"talk":"XButton2","pause":"Ctrl+Alt+P","mode":"hold"})",
              {"XButton2", "Ctrl+Alt+P", false}},
             {R"({"talk":"F9","mode":"Toggle"})", {"F9", default_pause, false}},
             // What the file names stays, whatever the desktop's default is.
             {R"({"pause":"Ctrl+Alt+F10"})", {"Ctrl+Alt+Space", "Ctrl+Alt+F10", false}},
             {R"({"talk":"f9","pause":"XButton1"})", defaults},
             {R"({"pause":"Shift+K","mode":true})", defaults},
             // The combination rule does not refuse what it cannot parse; registration does.
             {R"({"talk":"Ctrl+Nope"})", {"Ctrl+Nope", default_pause, false}},
             {long_pause, defaults},
             {long_talk_file, defaults},
         }) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(load_hotkeys(bytes), expected);
    }
}

// No spaces, and keys in alphabetical order (mode, pause, talk); the toggle flag is written as
// "toggle" or "hold".
TEST(HotkeysJson, CompactWithSortedKeys) {
    EXPECT_EQ(hotkeys_json(HotkeyChoice{}),
              R"({"mode":"hold","pause":")" + default_pause + R"(","talk":"Ctrl+Alt+Space"})");
    EXPECT_EQ(hotkeys_json({"XButton1", "Ctrl+Shift+P", true}),
              R"({"mode":"toggle","pause":"Ctrl+Shift+P","talk":"XButton1"})");
}

struct HotkeysFile : ::testing::Test, testing::KeysFixture {};

TEST_F(HotkeysFile, SaveCreatesTheFolderAndWritesTheCurrentChoice) {
    // The nested folder does not exist yet, so save must create every level.
    sim.paths.settings_ = folder / "deep" / "settings";
    set_keys("F9", "Ctrl+Alt+P");
    cx.state.talk.with([](TalkTimingSection& t) { t.toggle = true; });
    ::testing::internal::CaptureStderr();
    save_hotkeys(cx);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::file_bytes(folder / "deep" / "settings" / "hotkeys.json"),
              R"({"mode":"toggle","pause":"Ctrl+Alt+P","talk":"F9"})");
    // No temporary file is left beside the saved one.
    EXPECT_FALSE(std::filesystem::exists(folder / "deep" / "settings" / "hotkeys.json.tmp"));
}

TEST_F(HotkeysFile, SaveFailureIsOnlyADiagnosticLine) {
    // A file where the settings folder should be: the folder cannot be made, the write fails.
    testing::write_bytes(folder / "settings", "x");
    set_keys("F9", "Ctrl+Alt+P");
    ::testing::internal::CaptureStderr();
    save_hotkeys(cx);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[hotkeys] could not save the talk key choice\n");
    // The failed save leaves the choice in memory as it was.
    EXPECT_EQ(hotkeys().talk, "F9");

    // Without a settings folder nothing is written and nothing is said.
    sim.paths.settings_.reset();
    ::testing::internal::CaptureStderr();
    save_hotkeys(cx);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(HotkeysFile, ReadAtStartUp) {
    // Missing: the initial values stay.
    read_hotkeys_file(cx);
    EXPECT_EQ(hotkeys().talk, "Ctrl+Alt+Space");

    std::filesystem::create_directories(folder / "settings");
    testing::write_bytes(folder / "settings" / "hotkeys.json",
                         R"({"mode":"toggle","pause":"Ctrl+Alt+P","talk":"XButton1"})");
    read_hotkeys_file(cx);
    EXPECT_EQ(hotkeys().talk, "XButton1");
    EXPECT_EQ(hotkeys().pause, "Ctrl+Alt+P");
    EXPECT_TRUE(cx.state.talk.snapshot().toggle);

    // A damaged file reads as the defaults and stays as it is.
    testing::KeysFixture next_start;
    std::filesystem::create_directories(next_start.folder / "settings");
    testing::write_bytes(next_start.folder / "settings" / "hotkeys.json", "{\"talk\":");
    read_hotkeys_file(next_start.cx);
    EXPECT_EQ(next_start.hotkeys().talk, "Ctrl+Alt+Space");
    EXPECT_EQ(next_start.hotkeys().pause, default_pause);
    EXPECT_FALSE(next_start.cx.state.talk.snapshot().toggle);
    // The damaged file is not rewritten while reading.
    EXPECT_EQ(next_start.settings_file(), "{\"talk\":");
}

struct StartupRegistration : ::testing::Test, testing::KeysFixture {};

// Layout refusals are told first, one warning per kind; "another app" and "kept by the desktop"
// failures of both keys join into one warning. Refused keys go into taken and are left out of the
// registrations. Example: talk Ctrl+Alt+Space held elsewhere and pause Ctrl+Alt+E gives pause_off,
// then talk_broken, and no registrations.
TEST_F(StartupRegistration, WarningsAndTakenTable) {
    const std::string talk_off =
        "Talk shortcut is off|Ctrl+Alt+E types a character on a keyboard layout on this PC, so "
        "Vellumtide Talk didn't take it. Use the Talk button, or pick a different shortcut.";
    const std::string pause_off =
        "Pause shortcut is off|Ctrl+Alt+E types a character on a keyboard layout on this PC, so "
        "Vellumtide Talk didn't take it. Use the Pause button, or pick a different shortcut.";
    const std::string both_off =
        "Shortcuts are off|Ctrl+Alt+E and Ctrl+Shift+Alt+E type characters on a keyboard layout "
        "on this PC, so Vellumtide Talk didn't take them. Use the Talk and Pause buttons, or "
        "pick different shortcuts.";
    const std::string talk_broken =
        "Talk shortcut isn't working|Another app already uses Ctrl+Alt+Space. Close that app and "
        "restart Vellumtide Talk, or use the Talk button.";
    const std::string pause_broken =
        "Pause shortcut isn't working|Another app already uses Ctrl+Alt+F10. Close that app and "
        "restart Vellumtide Talk, or use the Pause button.";
    const std::string both_broken =
        "Shortcuts aren't working|Other apps already use Ctrl+Alt+Space and Ctrl+Alt+F10. Close "
        "them and restart Vellumtide Talk, or use the Talk and Pause buttons.";
    const std::string nope_broken =
        "Talk shortcut isn't working|Another app already uses Ctrl+Nope. Close that app and "
        "restart Vellumtide Talk, or use the Talk button.";
    // The desktop keeps a combination for good: no app to close, nothing a restart mends.
    const std::string talk_kept =
        "Talk shortcut isn't working|Ctrl+Alt+F3 is kept by the desktop for its own use, so "
        "Vellumtide Talk can't take it. Use the Talk button, or pick a different shortcut.";
    const std::string pause_kept =
        "Pause shortcut isn't working|Ctrl+Alt+F10 is kept by the desktop for its own use, so "
        "Vellumtide Talk can't take it. Use the Pause button, or pick a different shortcut.";
    const std::string both_kept =
        "Shortcuts aren't working|Ctrl+Alt+F3 and Ctrl+Alt+F10 are kept by the desktop for its "
        "own use, so Vellumtide Talk can't take them. Use the Talk and Pause buttons, or pick "
        "different shortcuts.";
    const std::string talk_broken_pause_kept =
        "Shortcuts aren't working|Another app already uses Ctrl+Alt+Space. Close that app and "
        "restart Vellumtide Talk, or use the Talk button. Ctrl+Alt+F10 is kept by the desktop "
        "for its own use, so Vellumtide Talk can't take it. Use the Pause button, or pick a "
        "different shortcut.";
    const std::string talk_kept_pause_broken =
        "Shortcuts aren't working|Ctrl+Alt+F3 is kept by the desktop for its own use, so "
        "Vellumtide Talk can't take it. Use the Talk button, or pick a different shortcut. "
        "Another app already uses Ctrl+Alt+P. Close that app and restart Vellumtide Talk, or "
        "use the Pause button.";

    struct Case {
        std::string talk, pause;
        Strings held;  // combinations other applications hold
        Strings notifications;
        Strings taken;
        Strings registered;
        // Defaults to empty, so the cases above it list only five members.
        Strings kept = {};  // combinations the desktop keeps for itself
    };
    for (const auto& c : std::vector<Case>{
             {"Ctrl+Alt+Space", "Ctrl+Alt+F10", {}, {}, {}, {"Ctrl+Alt+Space", "Ctrl+Alt+F10"}},
             {"Ctrl+Alt+E", "Ctrl+Alt+F10", {}, {talk_off}, {"Ctrl+Alt+E"}, {"Ctrl+Alt+F10"}},
             {"Ctrl+Alt+Space",
              "Ctrl+Alt+E",
              {"Ctrl+Alt+Space"},
              {pause_off, talk_broken},
              {"Ctrl+Alt+E", "Ctrl+Alt+Space"},
              {}},
             {"Ctrl+Alt+E",
              "Ctrl+Shift+Alt+E",
              {},
              {both_off},
              {"Ctrl+Alt+E", "Ctrl+Shift+Alt+E"},
              {}},
             {"Ctrl+Alt+Space",
              "Ctrl+Alt+F10",
              {"Ctrl+Alt+F10"},
              {pause_broken},
              {"Ctrl+Alt+F10"},
              {"Ctrl+Alt+Space"}},
             {"Ctrl+Alt+Space",
              "Ctrl+Alt+F10",
              {"Ctrl+Alt+Space", "Ctrl+Alt+F10"},
              {both_broken},
              {"Ctrl+Alt+Space", "Ctrl+Alt+F10"},
              {}},
             {"Ctrl+Nope", "Ctrl+Alt+F10", {}, {nope_broken}, {"Ctrl+Nope"}, {"Ctrl+Alt+F10"}},
             {"Ctrl+Alt+Space",
              "Ctrl+Alt+F10",
              {},
              {pause_kept},
              {"Ctrl+Alt+F10"},
              {"Ctrl+Alt+Space"},
              {"Ctrl+Alt+F10"}},
             {"Ctrl+Alt+F3",
              "Ctrl+Alt+P",
              {},
              {talk_kept},
              {"Ctrl+Alt+F3"},
              {"Ctrl+Alt+P"},
              {"Ctrl+Alt+F3"}},
             {"Ctrl+Alt+F3",
              "Ctrl+Alt+F10",
              {},
              {both_kept},
              {"Ctrl+Alt+F3", "Ctrl+Alt+F10"},
              {},
              {"Ctrl+Alt+F3", "Ctrl+Alt+F10"}},
             {"Ctrl+Alt+Space",
              "Ctrl+Alt+F10",
              {"Ctrl+Alt+Space"},
              {talk_broken_pause_kept},
              {"Ctrl+Alt+Space", "Ctrl+Alt+F10"},
              {},
              {"Ctrl+Alt+F10"}},
             {"Ctrl+Alt+F3",
              "Ctrl+Alt+P",
              {"Ctrl+Alt+P"},
              {talk_kept_pause_broken},
              {"Ctrl+Alt+F3", "Ctrl+Alt+P"},
              {},
              {"Ctrl+Alt+F3"}},
             // A layout refusal and a kept combination: one warning each.
             {"Ctrl+Alt+E",
              "Ctrl+Alt+F10",
              {},
              {talk_off, pause_kept},
              {"Ctrl+Alt+E", "Ctrl+Alt+F10"},
              {},
              {"Ctrl+Alt+F10"}},
         }) {
        SCOPED_TRACE(c.talk + " / " + c.pause);
        // An installed layout types characters with Ctrl+Alt+E and Ctrl+Shift+Alt+E.
        testing::KeysFixture fresh;
        // Only layout 2 maps vk_e; the false and true entries are the Ctrl+Alt+E and
        // Ctrl+Shift+Alt+E combinations.
        fresh.sim.layouts.installed = {1, 2};
        fresh.sim.layouts.layouts[2].ctrl_alt[{vk_e, false}] = {u"\u20AC"};
        fresh.sim.layouts.layouts[2].ctrl_alt[{vk_e, true}] = {u"\u00C9"};
        for (const auto& text : c.held) fresh.sim.hotkeys.held_elsewhere.push_back(shortcut(text));
        for (const auto& text : c.kept) fresh.sim.hotkeys.kept_by_desktop.push_back(shortcut(text));
        fresh.set_keys(c.talk, c.pause);

        register_hotkeys_at_startup(fresh.cx);

        EXPECT_EQ(fresh.sim.notifier.notifications(), c.notifications);
        EXPECT_EQ(fresh.hotkeys().taken, c.taken);
        std::vector<Shortcut> expected;
        for (const auto& text : c.registered) expected.push_back(shortcut(text));
        EXPECT_EQ(fresh.sim.hotkeys.registered(), expected);
        // No case uses a side button, so the hook never runs.
        EXPECT_FALSE(fresh.sim.side_buttons.running());
    }
}

// With own_windows reach, one more warning lists only the keys that are in effect, after any
// failure warnings; whole_desktop reach gives none. A side button counts as in effect, as the last
// case shows.
TEST_F(StartupRegistration, KeysThatReachOnlyTheShellsWindowsAreToldOnce) {
    // Under a Wayland compositor the keys in effect work only while the shell is in front;
    // keys that are not in effect have their own warning and are not named again.
    const std::string both =
        "Shortcuts work only in Vellumtide Talk|On this Wayland desktop, Ctrl+Alt+Space and "
        "Ctrl+Alt+P work only while Vellumtide Talk is in front.";
    const std::string talk_only =
        "Talk shortcut works only in Vellumtide Talk|On this Wayland desktop, Ctrl+Alt+Space "
        "works only while Vellumtide Talk is in front.";
    const std::string button_only =
        "Talk shortcut works only in Vellumtide Talk|On this Wayland desktop, XButton1 works "
        "only while Vellumtide Talk is in front.";
    const std::string pause_only =
        "Pause shortcut works only in Vellumtide Talk|On this Wayland desktop, Ctrl+Alt+P "
        "works only while Vellumtide Talk is in front.";
    const std::string talk_broken =
        "Talk shortcut isn't working|Another app already uses Ctrl+Alt+Space. Close that app and "
        "restart Vellumtide Talk, or use the Talk button.";
    const std::string both_broken =
        "Shortcuts aren't working|Other apps already use Ctrl+Alt+Space and Ctrl+Alt+P. Close "
        "them and restart Vellumtide Talk, or use the Talk and Pause buttons.";
    const std::string pause_kept =
        "Pause shortcut isn't working|Ctrl+Alt+P is kept by the desktop for its own use, so "
        "Vellumtide Talk can't take it. Use the Pause button, or pick a different shortcut.";

    struct Case {
        const char* name;
        ShortcutReach reach;
        std::string talk;
        Strings held;
        Strings kept;
        Strings notifications;
    };
    const auto own = ShortcutReach::own_windows;
    for (const auto& c : std::vector<Case>{
             {"X11 session", ShortcutReach::whole_desktop, "Ctrl+Alt+Space", {}, {}, {}},
             {"both in effect", own, "Ctrl+Alt+Space", {}, {}, {both}},
             {"talk taken",
              own,
              "Ctrl+Alt+Space",
              {"Ctrl+Alt+Space"},
              {},
              {talk_broken, pause_only}},
             {"pause kept", own, "Ctrl+Alt+Space", {}, {"Ctrl+Alt+P"}, {pause_kept, talk_only}},
             {"neither",
              own,
              "Ctrl+Alt+Space",
              {"Ctrl+Alt+Space", "Ctrl+Alt+P"},
              {},
              {both_broken}},
             {"side button",
              own,
              "XButton1",
              {"Ctrl+Alt+P"},
              {},
              {"Pause shortcut isn't working|Another app already uses Ctrl+Alt+P. Close that app "
               "and restart Vellumtide Talk, or use the Pause button.",
               button_only}},
         }) {
        SCOPED_TRACE(c.name);
        testing::KeysFixture fresh;
        fresh.sim.hotkeys.shortcut_reach = c.reach;
        for (const auto& text : c.held) fresh.sim.hotkeys.held_elsewhere.push_back(shortcut(text));
        for (const auto& text : c.kept) fresh.sim.hotkeys.kept_by_desktop.push_back(shortcut(text));
        fresh.set_keys(c.talk, "Ctrl+Alt+P");
        register_hotkeys_at_startup(fresh.cx);
        EXPECT_EQ(fresh.sim.notifier.notifications(), c.notifications);
    }
}

// A side-button talk key starts the hook in place of a registration; records.side_button holds 2
// for XButton2 (1 for XButton1 elsewhere), and only the pause key is registered.
TEST_F(StartupRegistration, SideButtonTalkKeyStartsTheHookInsteadOfRegistering) {
    set_keys("XButton2", "Ctrl+Alt+F10");
    register_hotkeys_at_startup(cx);
    EXPECT_TRUE(sim.side_buttons.running());
    EXPECT_EQ(cx.records.side_button.load(), 2);
    EXPECT_EQ(sim.hotkeys.registered(), (std::vector<Shortcut>{shortcut("Ctrl+Alt+F10")}));
    EXPECT_TRUE(sim.notifier.notifications().empty());
    EXPECT_TRUE(hotkeys().taken.empty());
}

TEST_F(StartupRegistration, RefusedHookMeansTheTalkKeyIsNotWorking) {
    // The hook refuses to start; the talk key is then taken and treated like one another app
    // holds.
    sim.side_buttons.refuse = true;
    // The notifier fails, yet side_button and taken still come out as they would with a working
    // one.
    sim.notifier.fail = true;  // a warning that cannot be shown changes nothing else
    set_keys("XButton1", "Ctrl+Alt+F10");
    register_hotkeys_at_startup(cx);
    EXPECT_EQ(cx.records.side_button.load(), 0);
    EXPECT_EQ(hotkeys().taken, Strings{"XButton1"});

    // A second fixture with a working notifier checks the text of that warning.
    testing::KeysFixture shown;
    shown.sim.side_buttons.refuse = true;
    shown.set_keys("XButton1", "Ctrl+Alt+F10");
    register_hotkeys_at_startup(shown.cx);
    EXPECT_EQ(shown.sim.notifier.notifications(),
              Strings{"Talk shortcut isn't working|Another app already uses XButton1. Close that "
                      "app and restart Vellumtide Talk, or use the Talk button."});
}

struct ApplyShortcut : ::testing::Test, testing::KeysFixture {
    // Registers the defaults and drops the events of start-up, so each test sees only the events
    // it causes.
    void SetUp() override {
        register_hotkeys_at_startup(cx);
        (void)page_events();
    }
    std::vector<Shortcut> registered() { return sim.hotkeys.registered(); }
    // Begins a talk, as the ptt("start") event in the tests shows.
    void press_talk() { talk_event(cx, false, sim.clock.monotonic()); }
};

// The new combination is added after the remaining one, so the list's order shows the old talk
// registration was removed.
TEST_F(ApplyShortcut, KeyboardChangeMovesTheRegistration) {
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "Ctrl+Alt+K"));
    EXPECT_EQ(hotkeys().talk, "Ctrl+Alt+K");
    EXPECT_EQ(registered(),
              (std::vector<Shortcut>{shortcut(default_pause), shortcut("Ctrl+Alt+K")}));

    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::pause, "Ctrl+Shift+P"));
    EXPECT_EQ(hotkeys().pause, "Ctrl+Shift+P");
    EXPECT_EQ(registered(),
              (std::vector<Shortcut>{shortcut("Ctrl+Alt+K"), shortcut("Ctrl+Shift+P")}));
}

// Another spelling of the same combination keeps the stored text and makes no new registration.
TEST_F(ApplyShortcut, SameShortcutInOtherLettersChangesNothing) {
    int before = sim.hotkeys.registrations();
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "ctrl+alt+space"));
    EXPECT_EQ(hotkeys().talk, "Ctrl+Alt+Space");
    EXPECT_EQ(sim.hotkeys.registrations(), before);
    EXPECT_EQ(registered().size(), 2u);
}

// A combination held by another app and one the desktop keeps each get their own error; neither
// attempt changes the pause key or the registrations.
TEST_F(ApplyShortcut, RefusedRegistrationKeepsTheOldKeyWorking) {
    sim.hotkeys.held_elsewhere.push_back(shortcut("Ctrl+Alt+P"));
    sim.hotkeys.kept_by_desktop.push_back(shortcut("Ctrl+Alt+F3"));
    auto applied = apply_shortcut(cx, ShortcutAction::pause, "Ctrl+Alt+P");
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(),
              "Another app already uses Ctrl+Alt+P. Press a different combination.");
    auto kept = apply_shortcut(cx, ShortcutAction::pause, "Ctrl+Alt+F3");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(),
              "Ctrl+Alt+F3 is kept by the desktop for its own use. Press a different combination.");
    EXPECT_EQ(hotkeys().pause, default_pause);
    EXPECT_EQ(registered(),
              (std::vector<Shortcut>{shortcut("Ctrl+Alt+Space"), shortcut(default_pause)}));
    // The old pause key still acts.
    cx.state.tray.with([](TraySection& t) { t.status = DisplayedStatus::live; });
    on_shortcut_event(cx, shortcut(default_pause), KeyTransition::pressed);
    EXPECT_EQ(page_events(), Strings{tray_action("pause")});
}

// Both refusals happen before any change: the talk in progress goes on, no cancel event is sent,
// and both registrations stay.
TEST_F(ApplyShortcut, UnknownTextAndLayoutConflictAreRefusedBeforeAnythingChanges) {
    sim.layouts.installed = {1, 2};
    sim.layouts.layouts[2].ctrl_alt[{vk_e, false}] = {u"\u20AC"};
    press_talk();
    (void)page_events();
    auto unknown = apply_shortcut(cx, ShortcutAction::talk, "Ctrl+Nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Ctrl+Nope isn't a key combination we recognise.");
    auto conflict = apply_shortcut(cx, ShortcutAction::pause, "Ctrl+Alt+E");
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(),
              "Ctrl+Alt+E types a character on a keyboard layout on this PC (Ctrl+Alt works as "
              "AltGr), so it can't be a shortcut. Press a different combination, for example "
              "Ctrl+Alt and an F key.");
    EXPECT_TRUE(talking());
    EXPECT_TRUE(page_events().empty());
    EXPECT_EQ(registered().size(), 2u);
}

// A successful pause change cancels the talk that is running.
TEST_F(ApplyShortcut, ChangingThePauseKeyCancelsATalk) {
    press_talk();
    EXPECT_EQ(page_events(), Strings{ptt("start")});
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::pause, "Ctrl+Alt+F11"));
    EXPECT_EQ(page_events(), Strings{ptt("cancel")});
    EXPECT_FALSE(talking());
}

// Both the old talk text and the new one leave taken; the pause key's entry stays.
TEST_F(ApplyShortcut, SuccessRemovesOldAndNewTextsFromTaken) {
    cx.state.hotkeys.with([](HotkeysSection& h) {
        h.taken = {"Ctrl+Alt+Space", default_pause, "Ctrl+Alt+K"};
    });
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "Ctrl+Alt+K"));
    EXPECT_EQ(hotkeys().taken, Strings{default_pause});
}

// A side button takes the talk key: the hook starts, the keyboard registration goes, taken is
// cleared, and the running talk is cancelled.
TEST_F(ApplyShortcut, SideButtonReplacesTheKeyboardTalkKey) {
    cx.state.hotkeys.with([](HotkeysSection& h) { h.taken = {"Ctrl+Alt+Space"}; });
    press_talk();
    (void)page_events();
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "XButton1"));
    EXPECT_EQ(hotkeys().talk, "XButton1");
    EXPECT_TRUE(hotkeys().taken.empty());
    EXPECT_EQ(cx.records.side_button.load(), 1);
    EXPECT_TRUE(sim.side_buttons.running());
    EXPECT_EQ(registered(), (std::vector<Shortcut>{shortcut(default_pause)}));
    EXPECT_EQ(page_events(), Strings{ptt("cancel")});

    // The same button again changes nothing, not even the talk in progress.
    press_talk();
    (void)page_events();
    // Choosing the button already in use starts no second hook and leaves the talk running.
    int starts = sim.side_buttons.starts;
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "XButton1"));
    EXPECT_EQ(sim.side_buttons.starts, starts);
    EXPECT_TRUE(talking());
}

// A refused hook changes nothing, and the talk in progress is not cancelled.
TEST_F(ApplyShortcut, RefusedHookLeavesTheTalkKeyAsItWas) {
    sim.side_buttons.refuse = true;
    press_talk();
    (void)page_events();
    auto applied = apply_shortcut(cx, ShortcutAction::talk, "XButton2");
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(),
              "Windows didn't let Vellumtide Talk use the mouse side button. Your talk key is "
              "unchanged.");
    EXPECT_EQ(hotkeys().talk, "Ctrl+Alt+Space");
    EXPECT_EQ(cx.records.side_button.load(), 0);
    EXPECT_EQ(registered().size(), 2u);
    EXPECT_TRUE(talking());
    EXPECT_TRUE(page_events().empty());
}

// Going back to a keyboard key stops the hook and clears side_button, so side-button input is no
// longer taken.
TEST_F(ApplyShortcut, KeyboardKeyAfterASideButtonRemovesTheHook) {
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "XButton2"));
    ASSERT_TRUE(sim.side_buttons.running());
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "Ctrl+Alt+Space"));
    EXPECT_FALSE(sim.side_buttons.running());
    EXPECT_EQ(cx.records.side_button.load(), 0);
    EXPECT_EQ(sim.side_buttons.input(true, 2), std::nullopt);
    EXPECT_EQ(registered(),
              (std::vector<Shortcut>{shortcut(default_pause), shortcut("Ctrl+Alt+Space")}));
}

// The keyboard key is refused, so the hook restarts with XButton2 and only pause stays registered.
TEST_F(ApplyShortcut, RefusedKeyboardKeyTurnsTheSideButtonBackOn) {
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "XButton2"));
    sim.hotkeys.held_elsewhere.push_back(shortcut("Ctrl+Alt+K"));
    ASSERT_FALSE(apply_shortcut(cx, ShortcutAction::talk, "Ctrl+Alt+K"));
    EXPECT_EQ(hotkeys().talk, "XButton2");
    EXPECT_EQ(cx.records.side_button.load(), 2);
    EXPECT_TRUE(sim.side_buttons.running());
    EXPECT_EQ(registered(), (std::vector<Shortcut>{shortcut(default_pause)}));
}

TEST_F(ApplyShortcut, ChangingOneOfTwoEqualKeysKeepsTheOthersRegistration) {
    // Only a hand-edited file gives both keys one combination: the talk key holds the
    // registration and the pause key is not working.
    testing::KeysFixture edited;
    edited.set_keys("Ctrl+Alt+K", "Ctrl+Alt+K");
    register_hotkeys_at_startup(edited.cx);
    ASSERT_EQ(edited.hotkeys().taken, Strings{"Ctrl+Alt+K"});
    // The new pause key is registered, and the talk key keeps its own registration.
    ASSERT_TRUE(apply_shortcut(edited.cx, ShortcutAction::pause, "Ctrl+Alt+P"));
    EXPECT_EQ(edited.sim.hotkeys.registered(),
              (std::vector<Shortcut>{shortcut("Ctrl+Alt+K"), shortcut("Ctrl+Alt+P")}));

    // The talk key moving to a side button leaves the combination to the pause key, which
    // now works.
    testing::KeysFixture to_button;
    to_button.set_keys("Ctrl+Alt+K", "Ctrl+Alt+K");
    register_hotkeys_at_startup(to_button.cx);
    (void)to_button.page_events();
    // Moving talk to a side button gives the combination to the pause key; taken is cleared, and a
    // press now pauses.
    ASSERT_TRUE(apply_shortcut(to_button.cx, ShortcutAction::talk, "XButton1"));
    EXPECT_EQ(to_button.sim.hotkeys.registered(), (std::vector<Shortcut>{shortcut("Ctrl+Alt+K")}));
    EXPECT_TRUE(to_button.hotkeys().taken.empty());
    on_shortcut_event(to_button.cx, shortcut("Ctrl+Alt+K"), KeyTransition::pressed);
    EXPECT_EQ(to_button.page_events(), Strings{tray_action("pause")});
}

struct ShortcutEvents : ::testing::Test, testing::KeysFixture {
    // Nothing is registered here; events go straight to on_shortcut_event, which compares them
    // with the stored key texts.
    void SetUp() override { (void)page_events(); }
};

TEST_F(ShortcutEvents, TalkKeyPressAndRelease) {
    // A repeated press while held sends no second start; the release sends stop.
    on_shortcut_event(cx, shortcut("Ctrl+Alt+Space"), KeyTransition::pressed);
    on_shortcut_event(cx, shortcut("Ctrl+Alt+Space"), KeyTransition::pressed);
    on_shortcut_event(cx, shortcut("Ctrl+Alt+Space"), KeyTransition::released);
    EXPECT_EQ(page_events(), (Strings{ptt("start"), ptt("stop")}));
    // Another combination, or a talk text without a key, never matches.
    on_shortcut_event(cx, shortcut("Ctrl+Alt+K"), KeyTransition::pressed);
    // "Ctrl+Alt" has no key, so even a shortcut with those modifiers and an empty key does not
    // count as the talk key.
    set_keys("Ctrl+Alt", default_pause);
    on_shortcut_event(cx, Shortcut{mod_ctrl | mod_alt, ""}, KeyTransition::pressed);
    EXPECT_TRUE(page_events().empty());
}

// The pause key follows the tray: live and checking send pause, paused_by_you sends go-live, and
// the other states send nothing. A release never sends anything.
TEST_F(ShortcutEvents, PauseKeyFollowsTheTrayStatus) {
    struct Case {
        DisplayedStatus status;
        Strings sent;
    };
    for (const auto& [status, sent] : std::initializer_list<Case>{
             {DisplayedStatus::live, {tray_action("pause")}},
             {DisplayedStatus::checking, {tray_action("pause")}},
             {DisplayedStatus::paused_by_you, {tray_action("go-live")}},
             {DisplayedStatus::paused_on_call, {}},
             {DisplayedStatus::offline, {}},
         }) {
        SCOPED_TRACE(to_string(status));
        cx.state.tray.with([&](TraySection& t) { t.status = status; });
        on_shortcut_event(cx, shortcut(default_pause), KeyTransition::pressed);
        EXPECT_EQ(page_events(), sent);
        on_shortcut_event(cx, shortcut(default_pause), KeyTransition::released);
        EXPECT_TRUE(page_events().empty());
    }
}

}  // namespace
}  // namespace vt
