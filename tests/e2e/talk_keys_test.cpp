// The talk keys as the user meets them in the real shell: XTEST key and button presses on
// the session's X server reach the demo page as 'qx:ptt' and 'qx:tray-action' events, in
// hold and toggle mode, after a capture of a new talk key, with a mouse side button as the
// talk key, with the default pause key, and with the start-up warning for a stored pause
// key the X server keeps for itself.
// A window manager runs, so that the main window is really active and focused when the
// page asks for a capture.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_session.hpp"
#include "support/temp_folder.hpp"

namespace vt::e2e {
namespace {

using nlohmann::json;

const std::vector<std::string> ctrl_alt_space{"Control_L", "Alt_L", "space"};
const std::vector<std::string> ctrl_alt_k{"Control_L", "Alt_L", "k"};
const std::vector<std::string> ctrl_alt_p{"Control_L", "Alt_L", "p"};
const std::vector<std::string> ctrl_alt_shift_f10{"Control_L", "Alt_L", "Shift_L", "F10"};

constexpr unsigned side_button_1 = 8;  // X's number for "XButton1"
constexpr unsigned side_button_2 = 9;

// The page's clock and the test's are the same wall clock, but the page reads it through
// a coarsened timer.
constexpr double page_clock_slack_ms = 2.0;

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct PageEvent {
    std::string action;
    double at = 0;  // when the page's listener ran, wall-clock milliseconds
};

class TalkKeysTest : public E2eTest {
protected:
    // Starts the window manager, the notification service, the demo server and the shell,
    // with `hotkeys` as hotkeys.json when given; returns once the main page has loaded.
    void start(const std::optional<std::string>& hotkeys = std::nullopt) {
        ASSERT_TRUE(session_->start_window_manager());
        ASSERT_TRUE(session_->start_notifications());
        ASSERT_TRUE(session_->start_server());
        if (hotkeys) {
            ASSERT_TRUE(session_->write_setting("hotkeys.json", *hotkeys));
        }
        XDisplay& x = session_->x();
        // The X default, made explicit: a held key repeats, and the shell must not report
        // the repeats.
        ASSERT_TRUE(x.enable_auto_repeat(300, 30));
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        auto load = session_->wait_for_main_load();
        ASSERT_TRUE(load) << "the main window never loaded the web application";
        ASSERT_EQ(load->at("detail").value("qx", false), true);
        window_ = session_->main_window().value_or(0);
        ASSERT_NE(window_, 0U);
    }

    void focus_main_window() {
        XDisplay& x = session_->x();
        ASSERT_TRUE(x.activate(window_));
        ASSERT_TRUE(eventually([&] { return x.has_focus(window_); }, step_limit))
            << "the window manager never focused the main window";
    }

    json invoke(const std::string& name, const json& args = json::object()) {
        auto report = session_->run_action({{"do", "invoke"}, {"name", name}, {"args", args}});
        EXPECT_TRUE(report) << report.error();
        return report ? report->at("detail") : json();
    }

    // Every `event_name` event the main page got at or after `from`, once there are at
    // least `count` of them (or the step limit passed).
    std::vector<PageEvent> page_events(std::uint64_t from, std::size_t count,
                                       const std::string& event_name = "qx:ptt") {
        std::vector<PageEvent> events;
        eventually(
            [&] {
                session_->log_end();
                events.clear();
                for (const auto& entry : session_->entries()) {
                    if (entry.value("index", std::uint64_t{0}) < from ||
                        entry.value("kind", "") != "event" || entry.value("window", "") != "main" ||
                        entry.value("name", "") != event_name)
                        continue;
                    const json& detail = entry["detail"];
                    events.push_back({detail.is_object() ? detail.value("action", "") : "",
                                      entry.value("at", 0.0)});
                }
                return events.size() >= count;
            },
            step_limit, 50ms);
        return events;
    }

    static std::vector<std::string> actions_of(const std::vector<PageEvent>& events) {
        std::vector<std::string> actions;
        for (const auto& event : events) actions.push_back(event.action);
        return actions;
    }

    // Keys down in order, held for `held`, then up in reverse order; returns the wall
    // clock just before the first key went up.
    double hold(const std::vector<std::string>& keys, std::chrono::milliseconds held) {
        XDisplay& x = session_->x();
        for (const auto& key : keys) EXPECT_TRUE(x.key_down(key)) << key;
        std::this_thread::sleep_for(held);
        double released = wall_ms();
        for (auto key = keys.rbegin(); key != keys.rend(); ++key)
            EXPECT_TRUE(x.key_up(*key)) << *key;
        return released;
    }

    std::string hotkeys_file() {
        return testing::file_bytes(session_->settings_folder() / "hotkeys.json")
            .value_or("(no file)");
    }

    XWindowId window_ = 0;
};

TEST_F(TalkKeysTest, HeldKeyTalksOnceAndToggleModeFlipsOnEachPress) {
    start();
    if (HasFatalFailure()) return;

    // Hold mode: the key repeats for a second and a half, the page hears one start and,
    // on the real release, one stop.
    auto from = session_->log_end();
    double pressed = wall_ms();
    double released = hold(ctrl_alt_space, 1500ms);
    // The page answers "stop" with ptt_report "idle", which ends a talk in progress without
    // an event; the marker below must come after it, or the shell rightly drops its "stop".
    auto idle = session_->wait_for_entry(
        [](const json& entry) {
            return entry.value("kind", "") == "call" && entry.value("name", "") == "ptt_report" &&
                   entry["detail"].is_object() && entry["detail"]["args"].is_object() &&
                   entry["detail"]["args"].value("recorder", "") == "idle";
        },
        from, 20s);
    ASSERT_TRUE(idle) << "the page never reported its recorder idle";
    // A later press as a marker: whatever the held key caused arrives before its events.
    session_->x().press_combination(ctrl_alt_space);
    auto events = page_events(from, 4);
    ASSERT_EQ(actions_of(events), (std::vector<std::string>{"start", "stop", "start", "stop"}));
    EXPECT_GE(events[0].at, pressed - page_clock_slack_ms) << "start before the press";
    EXPECT_LT(events[0].at, released) << "start only at the release";
    EXPECT_GE(events[1].at, released - page_clock_slack_ms) << "stop while the key was held";

    // Toggle mode, asked for by the page and saved.
    focus_main_window();
    if (HasFatalFailure()) return;
    auto answer = invoke("set_hotkey", {{"request", {{"action", "mode"}, {"mode", "toggle"}}}});
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_EQ(answer["result"], (json{{"talk", "Ctrl+Alt+Space"},
                                      {"pause", "Ctrl+Alt+Shift+F10"},
                                      {"mode", "toggle"},
                                      {"taken", json::array()},
                                      {"talk_trigger", nullptr},
                                      {"pause_trigger", nullptr},
                                      {"talk_pending", false},
                                      {"pause_pending", false}}));
    EXPECT_EQ(hotkeys_file(),
              R"({"mode":"toggle","pause":"Ctrl+Alt+Shift+F10","talk":"Ctrl+Alt+Space"})");

    from = session_->log_end();
    double first = wall_ms();
    hold(ctrl_alt_space, 300ms);
    double second = wall_ms();
    hold(ctrl_alt_space, 300ms);
    session_->x().press_combination(ctrl_alt_space);  // the marker: starts again
    events = page_events(from, 3);
    ASSERT_EQ(actions_of(events), (std::vector<std::string>{"start", "stop", "start"}));
    EXPECT_GE(events[0].at, first - page_clock_slack_ms);
    EXPECT_GE(events[1].at, second - page_clock_slack_ms) << "stopped by a release";
}

TEST_F(TalkKeysTest, CapturedCombinationBecomesTheTalkKey) {
    start();
    if (HasFatalFailure()) return;
    focus_main_window();
    if (HasFatalFailure()) return;

    auto id = session_->server().post_action(
        {{"do", "invoke"}, {"name", "set_hotkey"}, {"args", {{"request", {{"action", "talk"}}}}}});
    ASSERT_TRUE(id) << id.error();
    // The page's call reaches the shell at a time the test cannot see, so the combination
    // is pressed until the capture answers. Before the capture waits, the page gets it as
    // an ordinary key press. Held as a person holds it: the capture reads the modifiers
    // when the main window handles the key, not from the key event.
    std::optional<json> report;
    for (int attempt = 0; attempt < 8 && !report; ++attempt) {
        std::this_thread::sleep_for(500ms);
        hold(ctrl_alt_k, 200ms);
        report = session_->wait_for_entry(
            [&](const json& entry) {
                return entry.value("kind", "") == "action" && entry["detail"].is_object() &&
                       entry["detail"].value("id", std::uint64_t{0}) == *id;
            },
            0, 1500ms);
    }
    ASSERT_TRUE(report) << "set_hotkey never answered";
    const json& answer = report->at("detail");
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_EQ(answer["result"], (json{{"talk", "Ctrl+Alt+K"},
                                      {"pause", "Ctrl+Alt+Shift+F10"},
                                      {"mode", "hold"},
                                      {"taken", json::array()},
                                      {"talk_trigger", nullptr},
                                      {"pause_trigger", nullptr},
                                      {"talk_pending", false},
                                      {"pause_pending", false}}));
    EXPECT_EQ(hotkeys_file(),
              R"({"mode":"hold","pause":"Ctrl+Alt+Shift+F10","talk":"Ctrl+Alt+K"})");

    // A press of the loop above may have come after the capture ended and talked already.
    // Each was a whole press and release, so once its events have arrived (nothing new
    // for a while) the page is idle again.
    std::size_t stray = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            auto now = page_events(0, 0).size();
            if (now != stray) {
                stray = now;
                quiet_since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quiet_since >= 1500ms;
        },
        step_limit));
    ASSERT_EQ(stray % 2, 0U) << "a stray press left a talk open";
    auto from = session_->log_end();

    // The old combination first: had it still talked, its events would come before the
    // new key's.
    hold(ctrl_alt_space, 300ms);
    double pressed = wall_ms();
    double released = hold(ctrl_alt_k, 500ms);
    auto events = page_events(from, 2);
    ASSERT_EQ(actions_of(events), (std::vector<std::string>{"start", "stop"}));
    EXPECT_GE(events[0].at, pressed - page_clock_slack_ms) << "Ctrl+Alt+Space still talks";
    EXPECT_GE(events[1].at, released - page_clock_slack_ms);

    auto hotkeys = invoke("get_hotkeys");
    EXPECT_EQ(hotkeys["result"]["talk"], "Ctrl+Alt+K") << hotkeys.dump();
}

TEST_F(TalkKeysTest, PauseKeyAsksThePageToPauseThenToGoLive) {
    start(R"({"mode":"hold","pause":"Ctrl+Alt+P","talk":"Ctrl+Alt+Space"})");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(session_->notifications().empty()) << "both keys took effect: no warning";
    auto hotkeys = invoke("get_hotkeys");
    EXPECT_EQ(hotkeys["result"], (json{{"talk", "Ctrl+Alt+Space"},
                                       {"pause", "Ctrl+Alt+P"},
                                       {"mode", "hold"},
                                       {"taken", json::array()},
                                       {"talk_trigger", nullptr},
                                       {"pause_trigger", nullptr},
                                       {"talk_pending", false},
                                       {"pause_pending", false}}));

    // The tray shows "checking": the pause key pauses. The demo page then sets its status
    // to paused, from which the same key goes live.
    auto from = session_->log_end();
    ASSERT_TRUE(session_->x().press_combination(ctrl_alt_p));
    auto events = page_events(from, 1, "qx:tray-action");
    ASSERT_EQ(actions_of(events), (std::vector<std::string>{"pause"}));
    auto paused = session_->wait_for_entry(
        [](const json& entry) {
            return entry.value("kind", "") == "call" &&
                   entry.value("name", "") == "set_tray_state" &&
                   entry["detail"].value("ok", false);
        },
        from);
    ASSERT_TRUE(paused) << "the page never set its paused status";
    EXPECT_EQ(paused->at("detail")["args"]["status"], "paused_manual");

    ASSERT_TRUE(session_->x().press_combination(ctrl_alt_p));
    events = page_events(from, 2, "qx:tray-action");
    // One event per press: the releases send nothing.
    ASSERT_EQ(actions_of(events), (std::vector<std::string>{"pause", "go-live"}));
    EXPECT_TRUE(page_events(from, 0).empty()) << "the pause key talked";
}

TEST_F(TalkKeysTest, FreshInstallHasAWorkingPauseKeyAndNoWarning) {
    start();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(session_->notifications().empty()) << "both default keys took effect";
    auto hotkeys = invoke("get_hotkeys");
    EXPECT_EQ(hotkeys["result"], (json{{"talk", "Ctrl+Alt+Space"},
                                       {"pause", "Ctrl+Alt+Shift+F10"},
                                       {"mode", "hold"},
                                       {"taken", json::array()},
                                       {"talk_trigger", nullptr},
                                       {"pause_trigger", nullptr},
                                       {"talk_pending", false},
                                       {"pause_pending", false}}));
    auto from = session_->log_end();
    ASSERT_TRUE(session_->x().press_combination(ctrl_alt_shift_f10));
    EXPECT_EQ(actions_of(page_events(from, 1, "qx:tray-action")),
              (std::vector<std::string>{"pause"}));
}

TEST_F(TalkKeysTest, StoredPauseKeyTheXServerKeepsIsNamedAsKeptByTheDesktop) {
    // The X server switches consoles on Ctrl+Alt+F1..F12, so the shell never gets them; a
    // file from before keeps naming it, and the user is told the truth about it.
    start(R"({"mode":"hold","pause":"Ctrl+Alt+F10","talk":"Ctrl+Alt+Space"})");
    if (HasFatalFailure()) return;
    auto shown = session_->notifications();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].app_name, "Vellumtide Talk");
    EXPECT_EQ(shown[0].summary, "Pause shortcut isn't working");
    EXPECT_EQ(shown[0].body,
              "Ctrl+Alt+F10 is kept by the desktop for its own use, so Vellumtide Talk can't "
              "take it. Use the Pause button, or pick a different shortcut.");
    auto hotkeys = invoke("get_hotkeys");
    EXPECT_EQ(hotkeys["result"]["pause"], "Ctrl+Alt+F10") << hotkeys.dump();
    EXPECT_EQ(hotkeys["result"]["taken"], (json{"Ctrl+Alt+F10"})) << hotkeys.dump();
}

TEST_F(TalkKeysTest, SideButtonTalksAndNoWindowSeesIt) {
    start(R"({"mode":"hold","pause":"Ctrl+Alt+P","talk":"XButton1"})");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(session_->notifications().empty());
    auto hotkeys = invoke("get_hotkeys");
    EXPECT_EQ(hotkeys["result"]["talk"], "XButton1") << hotkeys.dump();
    EXPECT_EQ(hotkeys["result"]["taken"], json::array()) << hotkeys.dump();

    XDisplay& x = session_->x();
    auto target = x.make_button_window(1200, 700, 200, 200);
    ASSERT_NE(target, 0U);
    ASSERT_TRUE(x.move_pointer(1300, 800));

    // The other side button is no talk key: the window under the pointer gets it.
    auto from = session_->log_end();
    ASSERT_TRUE(x.button(side_button_2, true));
    ASSERT_TRUE(x.button(side_button_2, false));
    auto seen = [&](unsigned button, bool down) {
        std::size_t count = 0;
        for (const auto& event : x.button_events())
            if (event.window == target && event.button == button && event.down == down) ++count;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return seen(side_button_2, false) == 1; }, step_limit))
        << "the window never got X button 2";

    double pressed = wall_ms();
    ASSERT_TRUE(x.button(side_button_1, true));
    std::this_thread::sleep_for(500ms);
    double released = wall_ms();
    ASSERT_TRUE(x.button(side_button_1, false));
    auto events = page_events(from, 2);
    ASSERT_EQ(actions_of(events), (std::vector<std::string>{"start", "stop"}));
    EXPECT_GE(events[0].at, pressed - page_clock_slack_ms);
    EXPECT_GE(events[1].at, released - page_clock_slack_ms);

    // Another click of button 2 after the talk: once the window has it, any button 1
    // event that had reached the window would have been recorded before it.
    ASSERT_TRUE(x.button(side_button_2, true));
    ASSERT_TRUE(x.button(side_button_2, false));
    ASSERT_TRUE(eventually([&] { return seen(side_button_2, false) == 2; }, step_limit));
    EXPECT_EQ(seen(side_button_1, true), 0U);
    EXPECT_EQ(seen(side_button_1, false), 0U);
    EXPECT_EQ(seen(side_button_2, true), 2U);
}

}  // namespace
}  // namespace vt::e2e
