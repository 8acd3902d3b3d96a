/*
 * Tests set_hotkey and the key capture it starts. The checks cover the order in which a request is
 * validated, the limit of five counted calls a minute, the need for the main window to be in
 * front, the mode switch and the default talk key. They also cover how keys pressed in the main
 * webview become a saved shortcut or a refusal. The Capture fixture registers the hotkeys at
 * start-up and drains page events, then sends keys through the simulated webview, which reports
 * whether the waiting capture swallowed each event. start_capture gives a pending result, and
 * answer turns it or a call's result into the JSON answer or the error text. Successful changes
 * update the registered hotkeys and the settings file.
 */
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/talk.hpp"
#include "keys_fixture.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::default_pause;
using testing::ptt;
using testing::shortcut;
using Strings = std::vector<std::string>;

// Virtual key codes for the letter and F keys that the cases press.
constexpr std::uint32_t vk_c = 0x43, vk_e = 0x45, vk_k = 0x4B, vk_f9 = 0x78;

// Builds the expected get_hotkeys JSON in its member order, with both triggers null and nothing
// pending. The taken argument is raw JSON text.
std::string info(std::string_view talk, std::string_view pause, std::string_view mode,
                 std::string_view taken = "[]") {
    return R"({"talk":")" + std::string(talk) + R"(","pause":")" + std::string(pause) +
           R"(","mode":")" + std::string(mode) + R"(","taken":)" + std::string(taken) +
           R"(,"talk_trigger":null,"pause_trigger":null,"talk_pending":false,"pause_pending":false})";
}

// Starts from the registered defaults and an empty page event queue, so each test sees only its
// own events.
struct Capture : ::testing::Test, testing::KeysFixture {
    void SetUp() override {
        register_hotkeys_at_startup(cx);
        (void)page_events();
    }
    // The mode is optional; a request that needs none passes nothing.
    Result<nlohmann::ordered_json> call(std::string action,
                                        std::optional<std::string> mode = std::nullopt) {
        return set_hotkey(cx, HotkeyRequest{std::move(action), std::move(mode)});
    }
    // The number of calls the rate limit has counted so far.
    std::size_t counted() {
        return cx.state.shortcut_changes.with(
            [](ShortcutChangeLog& l) { return l.changes.size(); });
    }
    // Holds the modifiers, presses and releases the key, then lets the modifiers go. Every
    // event must be swallowed while the capture waits.
    void press(std::initializer_list<std::uint32_t> modifiers, std::uint32_t key) {
        // Each modifier is marked down in the simulated key states before its down event, and it
        // is let go afterwards without an up event.
        for (auto m : modifiers) {
            sim.key_states.set_down(m, true);
            press_key(KeyEventKind::key_down, m);
        }
        press_key(KeyEventKind::key_down, key);
        press_key(KeyEventKind::key_up, key);
        for (auto m : modifiers) sim.key_states.set_down(m, false);
    }
    void press_key(KeyEventKind kind, std::uint32_t key) {
        // Read before the press, because the event that ends a capture is still swallowed; only
        // later events reach the page.
        bool was_waiting = capture_waiting();
        auto handled = sim.webview.press_key(WindowLabel::main, kind, key);
        ASSERT_TRUE(handled.has_value());
        EXPECT_EQ(*handled, was_waiting);
    }
};

// The taken list comes from the hotkeys section and the mode from the talk section's toggle flag.
TEST_F(Capture, GetHotkeysReportsTheSections) {
    EXPECT_EQ(get_hotkeys(cx).dump(), info("Ctrl+Alt+Space", default_pause, "hold"));
    cx.state.hotkeys.with([](HotkeysSection& h) { h.taken = {default_pause, "Ctrl+Alt+Space"}; });
    cx.state.talk.with([](TalkTimingSection& t) { t.toggle = true; });
    EXPECT_EQ(get_hotkeys(cx).dump(), info("Ctrl+Alt+Space", default_pause, "toggle",
                                           R"([")" + default_pause + R"(","Ctrl+Alt+Space"])"));
}

// Every window state refuses all seven calls with the same text. Seven is more than five, so if
// refusals were counted the later calls would hit the rate limit instead, and the mode is never
// changed.
TEST_F(Capture, MainWindowMustBeInFrontAndIsNotCounted) {
    struct Case {
        const char* name;
        void (*arrange)(sim::SimWebview&);
    };
    for (const auto& [name, arrange] : std::initializer_list<Case>{
             {"hidden", [](sim::SimWebview& w) { (void)w.hide(WindowLabel::main); }},
             {"minimised", [](sim::SimWebview& w) { (void)w.minimize(WindowLabel::main); }},
             {"not focused", [](sim::SimWebview& w) { w.blur(WindowLabel::main); }},
             {"closed", [](sim::SimWebview& w) { (void)w.destroy_window(WindowLabel::main); }},
         }) {
        SCOPED_TRACE(name);
        // A fresh fixture for each case, so one case's hidden, minimised or closed window does not
        // leak into the next.
        testing::KeysFixture fresh;
        arrange(fresh.sim.webview);
        for (int i = 0; i < 7; ++i) {
            auto got = set_hotkey(fresh.cx, HotkeyRequest{"mode", "toggle"});
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "Open Vellumtide Talk to change a shortcut.");
        }
        EXPECT_TRUE(fresh.cx.state.shortcut_changes.snapshot().changes.empty());
        EXPECT_FALSE(fresh.cx.state.talk.snapshot().toggle);
    }
}

// The checks run in order: action name, which is case-sensitive, so Talk fails; then the mode
// value; then a mode given to a talk action; then a missing mode for mode. Every failed request is
// still counted, and nothing is saved.
TEST_F(Capture, RequestChecksInOrder) {
    struct Case {
        const char* action;
        std::optional<std::string> mode;
        const char* error;
    };
    for (const auto& [action, mode, error] : std::initializer_list<Case>{
             {"Talk", std::nullopt, "unknown action"},
             {"", std::nullopt, "unknown action"},
             {"nope", "sideways", "unknown action"},
             {"mode", "Toggle", "unknown mode"},
             {"talk", "sideways", "unknown mode"},
             {"talk", "hold", "change the mode on its own"},
             {"talk_default", "toggle", "change the mode on its own"},
             {"mode", std::nullopt, "say which mode"},
         }) {
        SCOPED_TRACE(action);
        // Each call counts; start every case with a fresh minute.
        sim.clock.advance(61s);
        auto got = call(action, mode);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), error);
        EXPECT_EQ(counted(), 1u);
        EXPECT_FALSE(capture_waiting());
    }
    EXPECT_FALSE(settings_file());
}

// Calls counted at 0, 10, 20, 30 and 40 s fill the minute, so the call at 50 s and the one at
// 59.999 s are refused. At 60 s the call from 0 s drops out, one call is allowed, and the next is
// refused. At 70 s the call from 10 s drops out, and an unknown action uses up that place.
TEST_F(Capture, FiveChangesAMinute) {
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(call("mode", i % 2 == 0 ? "toggle" : "hold")) << i;
        sim.clock.advance(10s);
    }
    // 50 s after the first: the sixth is refused, and refusals are not counted.
    auto refused = call("mode", "toggle");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Too many shortcut changes. Wait a minute and try again.");
    sim.clock.advance(9'999ms);
    EXPECT_FALSE(call("mode", "toggle"));
    sim.clock.advance(1ms);  // 60 s after the oldest counted call
    EXPECT_TRUE(call("mode", "toggle"));
    EXPECT_FALSE(call("mode", "toggle"));
    // A call that fails its own checks still counts.
    sim.clock.advance(10s);
    EXPECT_EQ(answer(call("what")), "unknown action");
    EXPECT_EQ(answer(call("mode", "hold")),
              "Too many shortcut changes. Wait a minute and try again.");
}

TEST_F(Capture, ModeSwitchSavesAndCancelsATalk) {
    // Puts a talk in progress so that the mode switch has one to cancel.
    talk_event(cx, false, sim.clock.monotonic());
    (void)page_events();
    EXPECT_EQ(answer(call("mode", "toggle")), info("Ctrl+Alt+Space", default_pause, "toggle"));
    EXPECT_EQ(page_events(), Strings{ptt("cancel")});
    // The saved file holds the mode and both shortcuts.
    EXPECT_EQ(settings_file(),
              R"({"mode":"toggle","pause":")" + default_pause + R"(","talk":"Ctrl+Alt+Space"})");
    // The same mode again behaves the same way: saved, answered, no talk to cancel.
    EXPECT_EQ(answer(call("mode", "toggle")), info("Ctrl+Alt+Space", default_pause, "toggle"));
    EXPECT_TRUE(page_events().empty());
}

// With F9 as the talk key, talk_default restores Ctrl+Alt+Space, registers it after the pause key
// and saves it. When another app holds the default, the request is refused and F9 stays.
TEST_F(Capture, DefaultTalkKey) {
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "F9"));
    EXPECT_EQ(answer(call("talk_default")), info("Ctrl+Alt+Space", default_pause, "hold"));
    EXPECT_EQ(sim.hotkeys.registered(),
              (std::vector<Shortcut>{shortcut(default_pause), shortcut("Ctrl+Alt+Space")}));
    EXPECT_EQ(settings_file(),
              R"({"mode":"hold","pause":")" + default_pause + R"(","talk":"Ctrl+Alt+Space"})");

    sim.hotkeys.held_elsewhere.push_back(shortcut("Ctrl+Alt+Space"));
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "F9"));
    EXPECT_EQ(answer(call("talk_default")),
              "Another app already uses Ctrl+Alt+Space. Press a different combination.");
    EXPECT_EQ(hotkeys().talk, "F9");
}

// F9 alone is accepted for talk but not for pause, and Super does not count as a required
// modifier. Ctrl+C is refused as a talk key, and right Alt is always refused. A bare Escape
// cancels the capture. Ctrl+Alt+E is refused because a layout maps it to a character.
TEST_F(Capture, KeyCombinationsAndTheirAnswers) {
    const std::string right_alt =
        "Right Alt (AltGr) types characters on many keyboards, so it can't be part of a "
        "shortcut. Use Ctrl and the left Alt key.";
    struct Case {
        const char* action;
        std::vector<std::uint32_t> modifiers;
        std::uint32_t key;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{
             {"talk",
              {vk::control, vk::menu},
              vk::space,
              info("Ctrl+Alt+Space", default_pause, "hold")},
             {"talk", {vk::control, vk::shift}, vk_k, info("Ctrl+Shift+K", default_pause, "hold")},
             {"talk", {}, vk_f9, info("F9", default_pause, "hold")},
             {"pause", {}, vk_f9, "F9 can't be used. Press a combination with Ctrl or Alt."},
             {"pause",
              {vk::menu, vk::lwin},
              vk_k,
              "Alt+Super+K can't be used. Press a combination with Ctrl or Alt."},
             {"talk",
              {vk::control},
              vk_c,
              "Ctrl+C can't be the talk key. Press a spare F key (F8, F9, F13 to F24), a mouse "
              "side button, or a combination with Ctrl or Alt."},
             {"talk", {vk::control, vk::rmenu}, vk_k, right_alt},
             {"pause", {vk::control, vk::menu}, 0x37, info("Ctrl+Alt+Space", "Ctrl+Alt+7", "hold")},
             {"pause", {}, vk::escape, "Nothing changed."},
             {"talk",
              {vk::control, vk::menu},
              vk_e,
              "Ctrl+Alt+E types a character on a keyboard layout on this PC (Ctrl+Alt works as "
              "AltGr), so it can't be a shortcut. Press a different combination, for example "
              "Ctrl+Alt and an F key."},
         }) {
        SCOPED_TRACE(std::string(c.action) + " " + c.expected);
        testing::KeysFixture fresh;
        // Gives the second simulated layout a Ctrl+Alt character for E, which only the Ctrl+Alt+E
        // case relies on.
        fresh.sim.layouts.layouts[1].ctrl_alt[{vk_e, false}] = {u"\u20AC"};
        register_hotkeys_at_startup(fresh.cx);
        auto pending = fresh.start_capture(HotkeyRequest{c.action, std::nullopt});
        for (auto m : c.modifiers) {
            fresh.sim.key_states.set_down(m, true);
            EXPECT_EQ(fresh.sim.webview.press_key(WindowLabel::main, KeyEventKind::key_down, m),
                      true);
        }
        // Modifiers alone keep the capture waiting.
        EXPECT_TRUE(fresh.capture_waiting());
        // The key arrives as a system key-down, as it would with Alt held.
        EXPECT_EQ(
            fresh.sim.webview.press_key(WindowLabel::main, KeyEventKind::system_key_down, c.key),
            true);
        EXPECT_EQ(answer(pending.get()), c.expected);
        EXPECT_FALSE(fresh.capture_waiting());
        // The capture is over: the next key reaches the page.
        EXPECT_EQ(fresh.sim.webview.press_key(WindowLabel::main, KeyEventKind::key_up, c.key),
                  false);
        // No mouse side-button watch is left running once the capture has ended.
        EXPECT_FALSE(fresh.sim.side_buttons.running());
    }
}

// Ctrl+Shift+K becomes the pause key, is registered after the talk key and is saved, and the talk
// key stays as it was.
TEST_F(Capture, SuccessPutsTheKeyInEffectAndSavesIt) {
    auto pending = start_capture({"pause", std::nullopt});
    press({vk::control, vk::shift}, vk_k);
    EXPECT_EQ(answer(pending.get()), info("Ctrl+Alt+Space", "Ctrl+Shift+K", "hold"));
    EXPECT_EQ(sim.hotkeys.registered(),
              (std::vector<Shortcut>{shortcut("Ctrl+Alt+Space"), shortcut("Ctrl+Shift+K")}));
    EXPECT_EQ(settings_file(), R"({"mode":"hold","pause":"Ctrl+Shift+K","talk":"Ctrl+Alt+Space"})");
}

// A quick combination: Ctrl and Alt are already up again when the key event is handled,
// but the event still carries them.
TEST_F(Capture, ModifiersTheEventCarriesCountWhenTheKeyboardHasLetThemGo) {
    // No key is marked down in the simulated key states, so Ctrl and Alt come only from the event
    // itself.
    auto pending = start_capture({"talk", std::nullopt});
    auto handled = sim.webview.press_key(WindowLabel::main, KeyEventKind::key_down, vk_k,
                                         HeldModifiers{.ctrl = true, .alt = true});
    EXPECT_EQ(handled, std::optional<bool>(true));
    EXPECT_EQ(answer(pending.get()), info("Ctrl+Alt+K", default_pause, "hold"));

    // AltGr carried on the event is refused in the same way as the right Alt key.
    auto graph = start_capture({"talk", std::nullopt});
    (void)sim.webview.press_key(WindowLabel::main, KeyEventKind::key_down, vk_k,
                                HeldModifiers{.ctrl = true, .alt_graph = true});
    EXPECT_EQ(answer(graph.get()),
              "Right Alt (AltGr) types characters on many keyboards, so it can't be part of a "
              "shortcut. Use Ctrl and the left Alt key.");
}

// Escape with Shift or right Alt neither cancels nor makes a shortcut, so the capture keeps
// waiting. Only a bare Escape cancels, leaving the talk key and the file untouched.
TEST_F(Capture, EscapeWithAModifierKeepsWaiting) {
    auto pending = start_capture({"talk", std::nullopt});
    press({vk::shift}, vk::escape);
    press({vk::rmenu}, vk::escape);
    EXPECT_TRUE(capture_waiting());
    press({}, vk::escape);
    EXPECT_EQ(answer(pending.get()), "Nothing changed.");
    EXPECT_EQ(hotkeys().talk, "Ctrl+Alt+Space");
    EXPECT_FALSE(settings_file());
}

TEST_F(Capture, KeysOutsideTheTableKeepWaiting) {
    auto pending = start_capture({"pause", std::nullopt});
    // None of these key codes gives a shortcut, even with Ctrl and Alt held.
    for (std::uint32_t key : {0x0Du, 0x09u, 0x60u, 0xBAu, 0xA3u, 0x05u})
        press({vk::control, vk::menu}, key);
    EXPECT_TRUE(capture_waiting());
    press({vk::control, vk::menu}, 0x87);  // F24
    EXPECT_EQ(answer(pending.get()), info("Ctrl+Alt+Space", "Ctrl+Alt+F24", "hold"));
}

TEST_F(Capture, NoKeyInTime) {
    // The 30 ms wait runs out with no key. The capture then stops swallowing keys, the pause key
    // stays, and the call is counted once.
    auto pending = start_capture({"pause", std::nullopt}, 30ms);
    EXPECT_EQ(answer(pending.get()), "No shortcut was pressed. Nothing changed.");
    EXPECT_FALSE(capture_waiting());
    EXPECT_EQ(sim.webview.press_key(WindowLabel::main, KeyEventKind::key_down, vk_f9), false);
    EXPECT_EQ(hotkeys().pause, default_pause);
    EXPECT_EQ(counted(), 1u);
}

// A second request while one capture is waiting is refused but still counted, and the first
// capture still completes.
TEST_F(Capture, OneCaptureAtATime) {
    auto first = start_capture({"talk", std::nullopt});
    auto second = call("pause");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Already waiting for a shortcut.");
    EXPECT_EQ(counted(), 2u);
    press({}, vk_f9);
    EXPECT_EQ(answer(first.get()), info("F9", default_pause, "hold"));
}

TEST_F(Capture, OnlyTheFirstOutcomeCounts) {
    auto pending = start_capture({"pause", std::nullopt});
    // The first outcome offered is taken and any later one is rejected, so the capture answers as
    // cancelled.
    EXPECT_TRUE(offer_capture_outcome(cx.records, {CaptureOutcome::Kind::cancel, {}}));
    EXPECT_FALSE(offer_capture_outcome(cx.records, {CaptureOutcome::Kind::shortcut, "Ctrl+Alt+K"}));
    EXPECT_EQ(answer(pending.get()), "Nothing changed.");
}

// With no capture waiting, no kind of key event is swallowed.
TEST_F(Capture, KeysWithoutACaptureReachThePage) {
    for (auto kind : {KeyEventKind::key_down, KeyEventKind::key_up, KeyEventKind::system_key_down})
        EXPECT_EQ(sim.webview.press_key(WindowLabel::main, kind, vk::escape), false);
}

}  // namespace
}  // namespace vt
