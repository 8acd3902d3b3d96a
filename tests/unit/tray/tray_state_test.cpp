/*
 * Tests how the tray shows the app's state. set_tray_state and refresh_tray store a displayed
 * status and an unheard count in shared state, then rebuild the tray icon's image, its tooltip,
 * its menu and the main window's title from that state. Each test runs on a ShellFixture simulator
 * and inspects its webview, tray, clock and spawned threads after the calls. The going-live
 * countdown thread is driven by running it and checking the simulated clock. Menu and pause-key
 * actions are checked as the scripts they send to the main window. SetUp opens the main window on
 * the web app before it creates the icon.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "app/page_events.hpp"
#include "app/talk.hpp"
#include "support/shell_fixture.hpp"
#include "tray/tray_icon.hpp"
#include "tray/tray_state.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

// The pause key the menu names: a fresh install's.
const std::string pause_key{default_pause_shortcut};

struct TrayTest : ::testing::Test, testing::ShellFixture {
    void SetUp() override {
        open_main_on_web_app();
        // A fatal failure here ends SetUp, so the test body never runs against a missing icon.
        ASSERT_TRUE(create_tray_icon(cx));
    }
    std::string title() { return sim.webview.window(WindowLabel::main)->title; }
    const TrayMenuItem& item(const TrayMenu& menu, std::string_view id) {
        for (auto& i : menu)
            if (i.id == id) return i;
        // Returning a static default item keeps the reference valid after the failure is recorded,
        // so the caller's EXPECTs fail rather than crash.
        static TrayMenuItem none;
        ADD_FAILURE() << "no menu item " << id;
        return none;
    }
    // Returns a temporary, so a reference from item(menu(), ...) may only be used within the same
    // full expression, as every caller here does.
    TrayMenu menu() { return sim.tray.icon(tray_icon_id)->state.menu; }
    std::string tooltip() { return sim.tray.icon(tray_icon_id)->state.tooltip; }
};

// Before any refresh, creation alone gives the checking tooltip and an icon drawn for checking
// with zero unheard, compared byte for byte.
TEST_F(TrayTest, FirstIconShowsChecking) {
    auto created = sim.tray.icon(tray_icon_id);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->state.tooltip, "Vellumtide Talk \u00B7 Checking your status\u2026");
    auto expected = draw_tray_icon(DisplayedStatus::checking, 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), created->state.image.rgba.begin(),
                           created->state.image.rgba.end()));
}

// Separators have an empty id and text and are disabled, and the status and version lines are
// shown but cannot be clicked. The title puts the status first, while the tooltip puts the product
// name first.
TEST_F(TrayTest, MenuLayoutForChecking) {
    refresh_tray(cx);
    std::vector<std::tuple<bool, std::string, std::string, bool>> got;
    for (auto& i : menu()) got.emplace_back(i.separator, i.id, i.text, i.enabled);
    std::string version(config::build_version());
    std::vector<std::tuple<bool, std::string, std::string, bool>> expected{
        {false, "status", "Checking your status\u2026", false},
        {true, "", "", false},
        {false, "toggle", "&Pause\t" + pause_key, true},
        {true, "", "", false},
        {false, "open", "&Open Vellumtide Talk", true},
        {true, "", "", false},
        {false, "about", "Version " + version + " \u00B7 stable ring", false},
        {false, "quit", "&Quit Vellumtide Talk", true},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(title(), "Checking your status\u2026 \u00B7 Vellumtide Talk");
}

// Security turns the clickable restart entry into a disabled notice. not_installed is set while
// security is still true and wins over it.
TEST_F(TrayTest, StagedUpdateEntry) {
    cx.state.staged_update.with(
        [](StagedUpdateSection& s) { s.staged = StagedUpdate{"1.4.0", "/x", "v1", 1, false, 0}; });
    refresh_tray(cx);
    EXPECT_EQ(item(menu(), "update").text, "&Restart to update (1.4.0)");
    EXPECT_TRUE(item(menu(), "update").enabled);
    cx.state.staged_update.with([](StagedUpdateSection& s) { s.staged->security = true; });
    refresh_tray(cx);
    EXPECT_EQ(item(menu(), "update").text, "Updating to 1.4.0 for a security fix");
    EXPECT_FALSE(item(menu(), "update").enabled);
    // Kept after a copy that is not installed refused to launch it: nothing to click.
    cx.state.staged_update.with([](StagedUpdateSection& s) { s.not_installed = true; });
    refresh_tray(cx);
    EXPECT_EQ(item(menu(), "update").text, "Update 1.4.0 needs an installed copy");
    EXPECT_FALSE(item(menu(), "update").enabled);
}

// offline keeps the Pause label with its shortcut but disables it, while paused_auto drops both
// the mnemonic and the shortcut.
TEST_F(TrayTest, ToggleEntryByStatus) {
    struct Case {
        std::string_view status;
        std::string text;
        bool enabled;
    };
    for (const auto& [status, text, enabled] : std::initializer_list<Case>{
             {"checking", "&Pause\t" + pause_key, true},
             {"live", "&Pause\t" + pause_key, true},
             {"paused_manual", "&Go live\t" + pause_key, true},
             {"paused_auto", "Talking is off until the call ends", false},
             {"offline", "&Pause\t" + pause_key, false},
             {"going_live", "&Cancel going live\t" + pause_key, true},
         }) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(set_tray_state(cx, status, 0));
        EXPECT_EQ(item(menu(), "toggle").text, text);
        EXPECT_EQ(item(menu(), "toggle").enabled, enabled);
    }
}

// Only the tab and shortcut are dropped when the pause key is taken; the mnemonic stays.
TEST_F(TrayTest, PauseKeyTakenDropsTheShortcutText) {
    cx.state.hotkeys.with([](HotkeysSection& h) { h.taken = {h.pause}; });
    refresh_tray(cx);
    EXPECT_EQ(item(menu(), "toggle").text, "&Pause");
}

// The recording flag outranks the stored paused_manual in the title, toggle and icon, but the
// stored unheard count of 3 still reaches the tooltip.
TEST_F(TrayTest, RecordingOverridesTheStoredStatus) {
    ASSERT_TRUE(set_tray_state(cx, "paused_manual", 3));
    cx.state.tray.with([](TraySection& t) { t.recording = true; });
    refresh_tray(cx);
    EXPECT_EQ(title(), "Recording \u00B7 Vellumtide Talk");
    EXPECT_EQ(item(menu(), "toggle").text, "&Pause\t" + pause_key);
    EXPECT_EQ(tooltip(), "Vellumtide Talk \u00B7 Recording \u00B7 3 unheard");
    auto red = draw_tray_icon(DisplayedStatus::recording, 3);
    EXPECT_TRUE(
        std::equal(red.begin(), red.end(), sim.tray.icon(tray_icon_id)->state.image.rgba.begin()));
}

// Status names are matched case-sensitively, and recording cannot be set by name, only through the
// flag. "talking" gets its own message. The 9 unheard from the refused calls is never stored, so
// the count stays 2.
TEST_F(TrayTest, SetTrayStateRefusalsChangeNothing) {
    ASSERT_TRUE(set_tray_state(cx, "live", 2));
    for (auto [status, message] :
         std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"talking", "use ptt_report for talking"},
             {"Live", "unknown state"},
             {"recording", "unknown state"},
             {"", "unknown state"}}) {
        auto r = set_tray_state(cx, status, 9);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), message);
    }
    auto t = cx.state.tray.snapshot();
    EXPECT_EQ(t.status, DisplayedStatus::live);
    EXPECT_EQ(t.unread, 2u);
}

// 20000 is clamped before it is stored, so the tooltip shows the clamped value too.
TEST_F(TrayTest, UnreadIsCappedAtTenThousand) {
    ASSERT_TRUE(set_tray_state(cx, "live", 20000));
    EXPECT_EQ(cx.state.tray.snapshot().unread, 10000u);
    EXPECT_EQ(tooltip(), "Vellumtide Talk \u00B7 Live \u00B7 10000 unheard");
}

// A repeated going_live keeps the first deadline. After 1.5 s, 3.5 s remain and the display rounds
// this up to 4s instead of starting again at 5s.
TEST_F(TrayTest, SecondGoingLiveKeepsCounting) {
    ASSERT_TRUE(set_tray_state(cx, "going_live", 0));
    EXPECT_EQ(title(), "Going live in 5s \u00B7 Vellumtide Talk");
    EXPECT_EQ(tooltip(), "Vellumtide Talk \u00B7 Going live in 5s \u00B7 right-click to cancel");
    sim.clock.advance(1500ms);
    ASSERT_TRUE(set_tray_state(cx, "going_live", 0));
    EXPECT_EQ(title(), "Going live in 4s \u00B7 Vellumtide Talk");
    EXPECT_EQ(sim.threads.spawned().size(), 1u);  // the countdown was not restarted
}

// Running the thread advances the simulated clock through its ticks until one second remains. A
// later refresh, even 60 s on, still shows 1s, so a caller must set the live state.
TEST_F(TrayTest, CountdownThreadRefreshesUntilOneSecondAndEnds) {
    ASSERT_TRUE(set_tray_state(cx, "going_live", 0));
    auto start = sim.clock.monotonic();
    ASSERT_TRUE(sim.threads.run("going-live-countdown"));
    EXPECT_EQ(sim.clock.monotonic() - start, 5000ms);  // twenty rounds of 250 ms
    EXPECT_EQ(title(), "Going live in 1s \u00B7 Vellumtide Talk");
    sim.clock.advance(60s);
    refresh_tray(cx);
    EXPECT_EQ(title(), "Going live in 1s \u00B7 Vellumtide Talk");  // never goes live itself
}

// The first countdown began at t=0. The status went live and then going_live again at t=1s, which
// spawned a second thread. Run now, the older thread sees a newer one owns the display and returns
// after a single 250 ms tick.
TEST_F(TrayTest, OlderCountdownStopsWhenANewerOneOwnsTheDisplay) {
    ASSERT_TRUE(set_tray_state(cx, "going_live", 0));
    sim.clock.advance(1s);
    ASSERT_TRUE(set_tray_state(cx, "live", 0));
    ASSERT_TRUE(set_tray_state(cx, "going_live", 0));
    ASSERT_EQ(sim.threads.spawned().size(), 2u);
    auto before = sim.clock.monotonic();
    ASSERT_TRUE(sim.threads.run("going-live-countdown"));  // the first one
    EXPECT_EQ(sim.clock.monotonic() - before, 250ms);      // stopped at its first tick
}

// Each round sends at most one script from the menu and one from the key. In paused_manual the
// menu sends go_live_now while the key sends go_live, and the disabled states send nothing.
TEST_F(TrayTest, ToggleMenuAndPauseKeyActions) {
    struct Case {
        std::string_view status;
        std::optional<TrayAction> menu, key;
    };
    for (auto [status, menu_action, key_action] : std::initializer_list<Case>{
             {"paused_manual", TrayAction::go_live_now, TrayAction::go_live},
             {"live", TrayAction::pause, TrayAction::pause},
             {"going_live", TrayAction::pause, TrayAction::pause},
             {"paused_auto", std::nullopt, std::nullopt},
             {"offline", std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(set_tray_state(cx, status, 0));
        auto before = main_scripts().size();
        sim.tray.choose(tray_icon_id, "toggle");
        on_pause_key(cx);
        auto scripts = main_scripts();
        // Only scripts added in this round count, so earlier rounds' scripts are skipped by the
        // before count.
        std::vector<std::string> sent(scripts.begin() + static_cast<long>(before), scripts.end());
        std::vector<std::string> expected;
        if (menu_action) expected.push_back(tray_action_script(*menu_action));
        if (key_action) expected.push_back(tray_action_script(*key_action));
        EXPECT_EQ(sent, expected);
    }
}

// Quitting from the menu while a talk is under way sends the cancel script last, then exits with
// status 0.
TEST_F(TrayTest, MenuQuitDuringTalkCancelsThenExits) {
    talk_event(cx, false, sim.clock.monotonic());
    sim.tray.choose(tray_icon_id, "quit");
    EXPECT_EQ(main_scripts().back(), ptt_script(TalkAction::cancel));
    EXPECT_EQ(sim.webview.exit_status(), 0);
}

TEST_F(TrayTest, LeftClickAndOpenShowTheMainWindow) {
    (void)sim.webview.hide(WindowLabel::main);
    // Only left_click_up shows the window; any other icon event leaves it hidden.
    sim.tray.click(tray_icon_id, TrayIconEvent::other);
    EXPECT_FALSE(sim.webview.window(WindowLabel::main)->visible);
    sim.tray.click(tray_icon_id, TrayIconEvent::left_click_up);
    EXPECT_TRUE(sim.webview.window(WindowLabel::main)->visible);
    (void)sim.webview.hide(WindowLabel::main);
    sim.tray.choose(tray_icon_id, "open");
    EXPECT_TRUE(sim.webview.window(WindowLabel::main)->visible);
}

// A bare fixture has neither window nor icon, and the refresh makes no webview calls at all.
TEST_F(TrayTest, RefreshSurvivesAMissingIconAndWindow) {
    ShellFixture bare;
    refresh_tray(bare.cx);  // nothing exists: nothing happens, nothing fails
    EXPECT_TRUE(bare.sim.webview.calls().empty());
}

}  // namespace
}  // namespace vt
