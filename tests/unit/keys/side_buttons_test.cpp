/*
 * Tests the mouse side-button path. A low-level hook decides, press by press, whether to swallow a
 * button and sends a SideButtonEvent over a channel, and an event thread turns those events into
 * push-to-talk start and stop or into a captured talk shortcut. The fixture's simulated platform
 * supplies hook input, the foreground window, key states and registered hotkeys, and
 * pump_side_buttons drains the channel on the test thread. In these tests the hook runs while a
 * side button is the talk key or a talk capture waits, and SideButtonChannel keeps each sender's
 * events in order until it is closed.
 */
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keys_fixture.hpp"

namespace vt {
namespace {

using testing::answer;
using testing::default_pause;
using testing::ptt;
using testing::shortcut;
using Strings = std::vector<std::string>;

// A window handle other than the main window's, so the foreground program is not this one.
constexpr std::uintptr_t other_window = 0x9999;

// Registers the startup hotkeys before each test and discards the page events this produces, so
// each test sees only its own.
struct SideButtons : ::testing::Test, testing::KeysFixture {
    void SetUp() override {
        register_hotkeys_at_startup(cx);
        (void)page_events();
    }
};

// Once XButton1 is the talk key, its presses and releases are swallowed whatever window is in
// front, while XButton2 passes through untouched.
TEST_F(SideButtons, TalkButtonIsSwallowedAndTalks) {
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "XButton1"));
    sim.foreground.window = other_window;  // anywhere on the desktop

    EXPECT_EQ(sim.side_buttons.input(true, 1), true);
    // A repeated press is swallowed too, but the expected events show only one start for it.
    EXPECT_EQ(sim.side_buttons.input(true, 1), true);
    EXPECT_EQ(sim.side_buttons.input(false, 1), true);
    // The other button reaches the foreground program and does nothing here.
    EXPECT_EQ(sim.side_buttons.input(true, 2), false);
    EXPECT_EQ(sim.side_buttons.input(false, 2), false);
    // Nothing happens on the hook's thread: the event thread does the talking.
    EXPECT_TRUE(page_events().empty());
    pump_side_buttons();
    EXPECT_EQ(page_events(), (Strings{ptt("start"), ptt("stop")}));

    // with() changes the talk timing under its lock; in toggle mode a press and release only start
    // talking, and the stop waits for another press.
    cx.state.talk.with([](TalkTimingSection& t) { t.toggle = true; });
    EXPECT_EQ(sim.side_buttons.input(true, 1), true);
    EXPECT_EQ(sim.side_buttons.input(false, 1), true);
    pump_side_buttons();
    EXPECT_EQ(page_events(), Strings{ptt("start")});
}

// With side_button set to 2, button 1 and the unknown button 3 pass through. During a capture,
// button 1 is taken only while the main window is in front, and button 2 stays the talk button.
// Each swallowed call sends exactly one event and each passed one sends none.
TEST_F(SideButtons, HookProcedureSendsWhatItSwallows) {
    cx.records.side_button.store(2);
    EXPECT_FALSE(side_button_hook(cx, {true, 1}));
    EXPECT_FALSE(side_button_hook(cx, {true, 3}));
    EXPECT_TRUE(side_button_hook(cx, {false, 2}));
    cx.records.side_button_capture.store(true);
    EXPECT_TRUE(side_button_hook(cx, {true, 1}));  // main window in front
    sim.foreground.window = other_window;
    EXPECT_FALSE(side_button_hook(cx, {true, 1}));
    EXPECT_TRUE(side_button_hook(cx, {true, 2}));

    std::vector<SideButtonEvent> sent;
    while (auto event = cx.records.side_button_events.try_receive()) sent.push_back(*event);
    EXPECT_EQ(sent, (std::vector<SideButtonEvent>{{false, 2, SideButtonKind::talk},
                                                  {true, 1, SideButtonKind::capture},
                                                  {true, 2, SideButtonKind::talk}}));
}

// A fresh fixture per button keeps one capture from affecting the next. The talk key leaves the
// keyboard hotkeys, so only the default pause stays registered, and the hook keeps running for the
// new talk button.
TEST_F(SideButtons, TalkCaptureWithTheMainWindowInFront) {
    for (std::uint8_t button : {std::uint8_t{1}, std::uint8_t{2}}) {
        SCOPED_TRACE(int{button});
        testing::KeysFixture fresh;
        register_hotkeys_at_startup(fresh.cx);
        auto pending = fresh.start_capture({"talk", std::nullopt});
        EXPECT_TRUE(fresh.sim.side_buttons.running());
        EXPECT_EQ(fresh.sim.side_buttons.input(true, button), true);
        EXPECT_EQ(fresh.sim.side_buttons.input(false, button), true);
        fresh.pump_side_buttons();
        std::string name = button == 1 ? "XButton1" : "XButton2";
        EXPECT_EQ(
            answer(pending.get()),
            R"({"talk":")" + name + R"(","pause":")" + default_pause +
                R"(","mode":"hold","taken":[],"talk_trigger":null,"pause_trigger":null,"talk_pending":false,"pause_pending":false})");
        EXPECT_EQ(fresh.cx.records.side_button.load(), button);
        EXPECT_TRUE(fresh.sim.side_buttons.running());
        EXPECT_EQ(fresh.sim.hotkeys.registered(), (std::vector<Shortcut>{shortcut(default_pause)}));
    }
}

// With another window in front, the press passes through; after 200 ms the capture gives up, and
// the hook and capture flag it needed are gone.
TEST_F(SideButtons, CaptureIgnoresButtonsWhileAnotherWindowIsInFront) {
    sim.foreground.window = other_window;
    auto pending = start_capture({"talk", std::nullopt}, std::chrono::milliseconds(200));
    EXPECT_EQ(sim.side_buttons.input(true, 1), false);
    pump_side_buttons();
    EXPECT_EQ(answer(pending.get()), "No shortcut was pressed. Nothing changed.");
    // The hook was there only for the capture.
    EXPECT_FALSE(sim.side_buttons.running());
    EXPECT_FALSE(cx.records.side_button_capture.load());
}

// Each of the six held modifiers makes the press swallowed but refused: the talk key stays at its
// default and the hook stops.
TEST_F(SideButtons, ModifierHeldRefusesTheButton) {
    for (std::uint32_t modifier :
         {vk::shift, vk::control, vk::menu, vk::lwin, vk::rwin, vk::rmenu}) {
        SCOPED_TRACE(modifier);
        testing::KeysFixture fresh;
        register_hotkeys_at_startup(fresh.cx);
        auto pending = fresh.start_capture({"talk", std::nullopt});
        fresh.sim.key_states.set_down(modifier, true);
        EXPECT_EQ(fresh.sim.side_buttons.input(true, 2), true);
        fresh.pump_side_buttons();
        EXPECT_EQ(answer(pending.get()),
                  "Press the mouse side button on its own, without Ctrl, Alt, Shift or Windows.");
        EXPECT_EQ(fresh.hotkeys().talk, "Ctrl+Alt+Space");
        EXPECT_FALSE(fresh.sim.side_buttons.running());
    }
}

// A release alone does not complete the capture, which is still waiting until the following press.
TEST_F(SideButtons, ReleaseDoesNotEndACapture) {
    auto pending = start_capture({"talk", std::nullopt});
    EXPECT_EQ(sim.side_buttons.input(false, 1), true);
    pump_side_buttons();
    EXPECT_TRUE(capture_waiting());
    EXPECT_EQ(sim.side_buttons.input(true, 1), true);
    pump_side_buttons();
    EXPECT_EQ(
        answer(pending.get()),
        R"({"talk":"XButton1","pause":")" + default_pause +
            R"(","mode":"hold","taken":[],"talk_trigger":null,"pause_trigger":null,"talk_pending":false,"pause_pending":false})");
}

// A pause capture does not start the hook, so input returns nullopt; an event handed straight to
// on_side_button_event is still refused with the pause rule message.
TEST_F(SideButtons, PauseCaptureNeverSeesButtons) {
    auto pending = start_capture({"pause", std::nullopt});
    EXPECT_FALSE(sim.side_buttons.running());
    EXPECT_EQ(sim.side_buttons.input(true, 1), std::nullopt);
    // Even a button event that reached the thread is not a pause key.
    on_side_button_event(cx, {true, 1, SideButtonKind::capture});
    EXPECT_EQ(answer(pending.get()),
              "XButton1 can't be used. Press a combination with Ctrl or Alt.");
}

// Escape in the main window cancels the pause capture, but the hook stays because XButton2 is
// still the talk key.
TEST_F(SideButtons, CaptureOfAKeyboardKeyKeepsTheSideButtonHook) {
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "XButton2"));
    auto pending = start_capture({"pause", std::nullopt});
    EXPECT_EQ(sim.webview.press_key(WindowLabel::main, KeyEventKind::key_down, vk::escape), true);
    EXPECT_EQ(answer(pending.get()), "Nothing changed.");
    EXPECT_TRUE(sim.side_buttons.running());
    EXPECT_EQ(sim.side_buttons.input(true, 2), true);
}

// A recorded thread id whose thread has ended is cleared to 0 with one stderr line, so
// set_side_button afterwards starts a new hook instead of reusing it.
TEST_F(SideButtons, HookThreadThatAlreadyEndedIsForgottenWithADiagnostic) {
    cx.records.hook_thread.with([](HookThreadRecord& r) { r.thread_id = 4242; });
    ::testing::internal::CaptureStderr();
    ensure_hook_thread(cx);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[mouse] the side-button hook thread had already ended\n");
    EXPECT_EQ(cx.records.hook_thread.snapshot().thread_id, 0u);
    // Needed again later: a new hook starts.
    ASSERT_TRUE(set_side_button(cx, 1));
    EXPECT_TRUE(sim.side_buttons.running());
    ASSERT_TRUE(set_side_button(cx, 0));
    EXPECT_FALSE(sim.side_buttons.running());
}

// run_side_button_events blocks on the channel in its own thread; the poll waits up to about 5
// seconds for talking to begin. The release queued before close is still handled, so talking has
// stopped once the thread is joined.
TEST_F(SideButtons, EventThreadHandlesEventsUntilTheChannelCloses) {
    ASSERT_TRUE(apply_shortcut(cx, ShortcutAction::talk, "XButton1"));
    std::thread events([this] { run_side_button_events(cx); });
    EXPECT_EQ(sim.side_buttons.input(true, 1), true);
    for (int i = 0; i < 5000 && !talking(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(talking());
    EXPECT_EQ(sim.side_buttons.input(false, 1), true);
    cx.records.side_button_events.close();
    events.join();
    EXPECT_FALSE(talking());
    EXPECT_EQ(page_events(), (Strings{ptt("start"), ptt("stop")}));
}

// Four threads send 20000 events each; button carries the sender's index and down alternates,
// starting true, so the receiver can check each sender's order. Afterwards the channel is empty,
// an event sent before close still arrives, and then receive gives nullopt.
TEST(SideButtonChannel, ManySendersOneReceiverLoseNothing) {
    SideButtonChannel channel;
    constexpr int senders = 4, per_sender = 20000;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&channel, s] {
            for (int i = 0; i < per_sender; ++i) {
                // The button carries the sender, `down` alternates so order can be checked.
                channel.send({i % 2 == 0, static_cast<std::uint8_t>(s), SideButtonKind::talk});
            }
        });
    }
    std::vector<int> received(senders, 0);
    std::vector<bool> order_ok(senders, true);
    for (int n = 0; n < senders * per_sender; ++n) {
        auto event = channel.receive();
        ASSERT_TRUE(event);
        int s = event->button;
        ASSERT_LT(s, senders);
        // The i-th event of sender s has down true exactly when i is even, and received[s] equals
        // i at this point.
        if (event->down != (received[static_cast<std::size_t>(s)] % 2 == 0))
            order_ok[static_cast<std::size_t>(s)] = false;
        ++received[static_cast<std::size_t>(s)];
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received, std::vector<int>(senders, per_sender));
    EXPECT_EQ(order_ok, std::vector<bool>(senders, true));
    EXPECT_EQ(channel.try_receive(), std::nullopt);
    channel.send({true, 1, SideButtonKind::capture});
    channel.close();
    EXPECT_EQ(channel.receive(), (SideButtonEvent{true, 1, SideButtonKind::capture}));
    EXPECT_EQ(channel.receive(), std::nullopt);
}

}  // namespace
}  // namespace vt
