/*
 * Tests how start-up wires the talk keys. Each test starts a Shell on a simulated platform whose
 * settings folder is a fresh temporary folder, optionally seeded with hotkeys.json, then puts the
 * main window on the web application page and focuses it. The test then drives simulated hotkeys,
 * side buttons, key presses or the clock. It checks the push-to-talk scripts the main window ran,
 * the registered shortcuts, the notifications or the rewritten file. Scripts are compared as whole
 * strings built by ptt, after ptt_scripts has dropped every script that is not a 'qx:ptt'
 * dispatch.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/talk.hpp"
#include "config/settings.hpp"
#include "keys/capture.hpp"
#include "keys/shortcut.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/shell.hpp"
#include "support/temp_folder.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Builds the exact script the shell should run for one push-to-talk action; ptt("start") gives the
// dispatch whose detail action is 'start'.
std::string ptt(std::string_view action) {
    return "window.dispatchEvent(new CustomEvent('qx:ptt',{detail:{action:'" + std::string(action) +
           "'}}));";
}

struct TalkKeysStartup : ::testing::Test {
    sim::SimPlatform sim;
    WorkerPool pool{1};
    testing::TempFolder folder;
    std::unique_ptr<Shell> shell;

    void start(std::optional<std::string> hotkeys_file = std::nullopt) {
        // The settings path must point at the temporary folder before the Shell is built, because
        // start-up reads hotkeys.json from it; with no file the defaults apply.
        sim.paths.settings_ = folder.path();
        if (hotkeys_file) testing::write_bytes(folder / "hotkeys.json", *hotkeys_file);
        std::vector<std::string_view> args{"vellumtide-talk"};
        shell = std::make_unique<Shell>(sim.platform(), args, pool);
        ASSERT_TRUE(shell->start());
        sim.webview.load_page(WindowLabel::main, std::string(config::web_origin) + "/app");
        (void)sim.webview.focus(WindowLabel::main);
    }
    ShellContext& cx() { return shell->context(); }
    std::vector<std::string> ptt_scripts() {
        std::vector<std::string> got;
        auto main = sim.webview.window(WindowLabel::main);
        // Only 'qx:ptt' dispatches are kept, so other scripts run in the main window never enter
        // the comparisons.
        for (auto& s : main->scripts)
            if (s.find("'qx:ptt'") != std::string::npos) got.push_back(s);
        return got;
    }
};

TEST_F(TalkKeysStartup, HotkeysFileIsLoadedAndRegistered) {
    start(R"({"mode":"toggle","pause":"Ctrl+Alt+P","talk":"Ctrl+Shift+K"})");
    // The talk shortcut is registered before the pause shortcut, although the file names pause
    // first.
    EXPECT_EQ(sim.hotkeys.registered(), (std::vector<Shortcut>{*parse_shortcut("Ctrl+Shift+K"),
                                                               *parse_shortcut("Ctrl+Alt+P")}));
    // "mode":"toggle" in the file turns on toggle mode in the talk state.
    EXPECT_TRUE(cx().state.talk.snapshot().toggle);
    EXPECT_FALSE(sim.side_buttons.running());
    // Start-up never writes the file.
    EXPECT_EQ(testing::file_bytes(folder / "hotkeys.json"),
              R"({"mode":"toggle","pause":"Ctrl+Alt+P","talk":"Ctrl+Shift+K"})");
}

TEST_F(TalkKeysStartup, SideButtonTalkKeyStartsTheHookAndTheEventThreadTalks) {
    start(R"({"talk":"XButton2"})");
    // A side-button talk key starts the hook, and only the pause shortcut (here the default) is
    // registered with the desktop.
    EXPECT_TRUE(sim.side_buttons.running());
    EXPECT_EQ(sim.hotkeys.registered(),
              (std::vector<Shortcut>{*parse_shortcut(std::string(default_pause_shortcut))}));
    // The hook compares with the handle published at step 4.
    EXPECT_EQ(cx().records.main_handle_for_hook.load(),
              sim.webview.native_handle(WindowLabel::main));

    // The press and the release of button 2 are both accepted by the hook and queued as events.
    EXPECT_EQ(sim.side_buttons.input(true, 2), true);
    EXPECT_EQ(sim.side_buttons.input(false, 2), true);
    // Closing the queue lets the event thread handle the two queued events and then end, so
    // running it returns.
    cx().records.side_button_events.close();
    ASSERT_TRUE(sim.threads.run("side-button-events"));
    EXPECT_EQ(ptt_scripts(), (std::vector<std::string>{ptt("start"), ptt("stop")}));
}

TEST_F(TalkKeysStartup, GlobalShortcutsReachTheShortcutHandler) {
    start();
    // A press maps to "start" and a release to "stop".
    sim.hotkeys.report(*parse_shortcut("Ctrl+Alt+Space"), KeyTransition::pressed);
    sim.hotkeys.report(*parse_shortcut("Ctrl+Alt+Space"), KeyTransition::released);
    EXPECT_EQ(ptt_scripts(), (std::vector<std::string>{ptt("start"), ptt("stop")}));
}

TEST_F(TalkKeysStartup, TheDesktopsLaterAnswerReachesTheUser) {
    // A desktop that answers in its own time: the shell hears the answer and warns from the
    // main thread.
    sim.hotkeys.deciding = true;
    start();
    // This first drain runs what start-up queued, so "before" already holds any earlier
    // notifications.
    sim.host.drain();
    auto before = sim.notifier.notifications();
    // The desktop refuses the talk shortcut only now; the warning appears only after the main
    // thread's work is drained.
    sim.hotkeys.refuse(*parse_shortcut("Ctrl+Alt+Space"));
    sim.host.drain();
    auto after = sim.notifier.notifications();
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.back(),
              "Talk shortcut isn't working|The desktop didn't bind Ctrl+Alt+Space for Vellumtide "
              "Talk. Use the Talk button, or pick a different shortcut.");
    // The refused shortcut is then reported under "taken".
    EXPECT_EQ(get_hotkeys(cx())["taken"], nlohmann::ordered_json{"Ctrl+Alt+Space"});
}

TEST_F(TalkKeysStartup, MainWindowKeysGoToTheCapture) {
    start();
    // With no capture waiting, F9 (0x78) is not taken by the window.
    EXPECT_EQ(sim.webview.press_key(WindowLabel::main, KeyEventKind::key_down, 0x78), false);
    // set_hotkey waits until a key is captured, so it runs on another thread while this one
    // presses the key.
    auto pending = std::async(std::launch::async, [this] {
        return set_hotkey(cx(), HotkeyRequest{"talk", std::nullopt});
    });
    auto waiting = [this] {
        return cx().records.capture_slot.with([](auto& slot) { return slot != nullptr; });
    };
    // Polls for up to 5000 rounds of 1 ms until the capture slot is filled.
    for (int i = 0; i < 5000 && !waiting(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(waiting());
    EXPECT_EQ(sim.webview.press_key(WindowLabel::main, KeyEventKind::key_down, 0x78), true);  // F9
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["talk"], "F9");
    // The saved file holds the captured talk key together with the default mode and pause
    // shortcut.
    EXPECT_EQ(
        testing::file_bytes(folder / "hotkeys.json"),
        R"({"mode":"hold","pause":")" + std::string(default_pause_shortcut) + R"(","talk":"F9"})");
}

TEST_F(TalkKeysStartup, TalkWatchdogEndsATalkHeldTooLong) {
    start();
    auto& spawned = sim.threads;
    auto names = spawned.spawned();
    ASSERT_NE(std::find(names.begin(), names.end(), "talk-watchdog"), names.end());

    // Starts a talk at the current sim time; its "start" script is the first one.
    talk_event(cx(), false, sim.clock.monotonic());
    const MonoTime started = sim.clock.monotonic();
    std::optional<std::chrono::nanoseconds> stopped_after;
    int rounds = 0;
    // The loop sleeps on the sim clock; look after every round for the "stop".
    run_talk_watchdog(cx(), [&] {
        if (ptt_scripts().size() == 2 && !stopped_after)
            stopped_after = sim.clock.monotonic() - started;
        return ++rounds <= 300;
    });
    ASSERT_TRUE(stopped_after);
    // The talk must end after 125 s, and no more than 500 ms later.
    EXPECT_GE(*stopped_after, 125s);
    EXPECT_LE(*stopped_after, 125'500ms);
    EXPECT_EQ(ptt_scripts(), (std::vector<std::string>{ptt("start"), ptt("stop")}));
}

}  // namespace
}  // namespace vt
