/*
 * Tests the chat heads visibility logic. is_under decides whether a page path lies under a prefix,
 * full_screen_test decides whether another application fills its monitor, and the tick driven
 * through HeadsFixture reloads the heads page, shows or hides the overlay, and tells the page
 * through the shown and hidden scripts. The tick tests advance the clock in 250 ms steps, as the
 * visibility thread does, and check settling delays, placement on the main window's monitor and
 * the reload back-off. The later groups cover heads_focus borrowing and handing back the
 * foreground, and heads_open_app steering the main window to a conversation.
 */
#include <gtest/gtest.h>

#include "app/web_urls.hpp"
#include "heads_fixture.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using testing::HeadsFixture;
using testing::hidden_script;
using testing::shown_script;
using testing::web_app_page;

// A foreground handle that is neither the main window nor the overlay.
constexpr NativeHandle other_app = 0x7000;

// A path is under a prefix when it equals the prefix or continues with '/'. The comparison is
// case-sensitive, so "/apps" and "/APP" are not under "/app".
TEST(IsUnder, PathPrefixes) {
    struct Case {
        std::string_view path, prefix;
        bool under;
    };
    for (auto [path, prefix, under] :
         std::initializer_list<Case>{{"/app", "/app", true},
                                     {"/app/", "/app", true},
                                     {"/app/c/1", "/app", true},
                                     {"/apps", "/app", false},
                                     {"/ap", "/app", false},
                                     {"/", "/app", false},
                                     {"/app/heads", "/app/heads", true},
                                     {"/app/headsx", "/app/heads", false},
                                     {"/APP", "/app", false}}) {
        SCOPED_TRACE(std::string(path) + " under " + std::string(prefix));
        EXPECT_EQ(is_under(path, prefix), under);
    }
}

// The busy, running_full_screen and presentation_mode states count as full screen on their own.
// Otherwise a foreground window is full screen when its rectangle equals the whole monitor, not
// the work area, and its class is not one of the desktop or taskbar classes, which are matched
// with exact case. An unreadable state or class still allows the rectangle test. An unreadable
// rectangle or monitor means not full screen.
TEST(FullScreenTest, NotificationStateClassesAndRectangles) {
    sim::SimWebview webview;
    sim::SimForegroundWindow foreground;
    sim::SimHeadsDesktop desktop(webview, foreground);
    const PixelRect monitor{0, 0, 1920, 1080};
    const PixelRect work{0, 0, 1920, 1040};
    using N = UserNotificationState;
    struct Case {
        const char* what;
        std::optional<N> state;
        NativeHandle window;  // 0: no foreground window
        std::optional<std::string> class_name;
        std::optional<PixelRect> rect;
        bool fail_monitor;
        bool full;
    };
    const std::vector<Case> cases{
        {"busy", N::busy, 0, std::nullopt, std::nullopt, false, true},
        {"a full-screen game", N::running_full_screen, other_app, "Game", work, false, true},
        {"a slide show", N::presentation_mode, other_app, "Slides", work, false, true},
        {"accepting notifications, no foreground", N::accepts_notifications, 0, std::nullopt,
         std::nullopt, false, false},
        {"a borderless window covering the monitor", N::accepts_notifications, other_app,
         "Chrome_WidgetWin_1", monitor, false, true},
        {"the same with the state unreadable", std::nullopt, other_app, "Video", monitor, false,
         true},
        {"the same with its class unreadable", N::quiet_time, other_app, std::nullopt, monitor,
         false, true},
        {"a maximised window", N::accepts_notifications, other_app, "Editor", work, false, false},
        {"one pixel short", N::accepts_notifications, other_app, "Editor",
         PixelRect{0, 0, 1920, 1079}, false, false},
        {"the desktop", N::accepts_notifications, other_app, "Progman", monitor, false, false},
        {"the desktop's worker", N::app, other_app, "WorkerW", monitor, false, false},
        {"the taskbar", N::accepts_notifications, other_app, "Shell_TrayWnd", monitor, false,
         false},
        {"a second taskbar", N::accepts_notifications, other_app, "Shell_SecondaryTrayWnd", monitor,
         false, false},
        {"a class differing in case is an application", N::accepts_notifications, other_app,
         "progman", monitor, false, true},
        {"rectangle unreadable", N::accepts_notifications, other_app, "Video", std::nullopt, false,
         false},
        {"monitor unreadable", N::accepts_notifications, other_app, "Video", monitor, true, false},
    };
    // One desktop is reused, so every case sets all the fields it depends on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktop.notification_state = c.state;
        desktop.fail_monitor_info = c.fail_monitor;
        sim::SimDesktopWindow w;
        w.class_name = c.class_name;
        w.rect = c.rect;
        // other_app is always registered. Cases with window 0 ask about having no foreground
        // window at all.
        desktop.set_window(other_app, w);
        EXPECT_EQ(full_screen_test(desktop, c.window), c.full);
    }
}

// ---- the tick ----

TEST_F(HeadsFixture, FirstTickReloadsOnceThenShowsWhenTheLoadFinishes) {
    // The main window has reached the app, so the first tick reloads the heads page once and sends
    // "hidden". The overlay stays hidden until that load finishes, and the next tick then shows
    // it, sends "shown" and raises it once.
    set_up_heads();
    tick();
    EXPECT_EQ(heads_navigations(), 1U) << "main reached the app: the heads page is reloaded once";
    EXPECT_FALSE(sim.webview.is_visible(WindowLabel::heads));
    EXPECT_EQ(heads_scripts(), std::vector<std::string>{hidden_script})
        << "the first tick after creation always tells the page";
    tick();
    EXPECT_FALSE(sim.webview.is_visible(WindowLabel::heads)) << "the reload has not finished";
    finish_heads_load();
    tick();
    EXPECT_TRUE(sim.webview.is_visible(WindowLabel::heads));
    EXPECT_EQ(heads_scripts(), (std::vector<std::string>{hidden_script, shown_script}));
    EXPECT_EQ(sim.heads_desktop.raises(), std::vector<std::uintptr_t>{heads()});
    // Ten seconds of ticks with nothing changed must add neither reloads nor scripts.
    for (int i = 0; i < 40; ++i) {
        advance(250ms);
        tick();
    }
    EXPECT_EQ(heads_navigations(), 1U);
    EXPECT_EQ(heads_scripts().size(), 2U) << "nothing changed, nothing sent";
}

// The window's first load finishing after the start-up reload was issued counts for that
// reload; the reload's own page then replaces the one that heard "shown". Each page that
// loads hears its state once.
TEST_F(HeadsFixture, EveryPageThatLoadsHearsItsStateOnce) {
    set_up_heads();
    tick();
    ASSERT_EQ(heads_navigations(), 1U);
    finish_heads_load();  // the load that was under way when the reload went out
    tick();
    ASSERT_EQ(heads_scripts(), (std::vector<std::string>{hidden_script, shown_script}));
    finish_heads_load();  // the reload's page
    tick();
    // The second tick sends nothing more, so the reloaded page hears "shown" exactly once.
    tick();
    EXPECT_EQ(heads_scripts(),
              (std::vector<std::string>{hidden_script, shown_script, shown_script}));
    EXPECT_TRUE(sim.webview.is_visible(WindowLabel::heads));

    // Hidden behind the main window, a page that loads again hears "hidden".
    sim.foreground.window = main;
    for (int i = 0; i < 4; ++i) {
        advance(250ms);
        tick();
    }
    ASSERT_EQ(heads_scripts().back(), hidden_script);
    const auto told = heads_scripts().size();
    finish_heads_load();
    tick();
    // Two ticks after the load, only one script was added.
    tick();
    EXPECT_EQ(heads_scripts().size(), told + 1);
    EXPECT_EQ(heads_scripts().back(), hidden_script);
    EXPECT_FALSE(sim.webview.is_visible(WindowLabel::heads));
}

TEST_F(HeadsFixture, MainInFrontHidesAfterSettlingAndNeverFlickers) {
    show_overlay();
    const auto scripts = heads_scripts().size();
    // Ticks every 250 ms; the user switches 100 ms after one of them.
    advance(100ms);
    sim.foreground.window = main;
    // The switch happens 100 ms after a tick, so the first tick to see it comes 150 ms later.
    const MonoTime switched = sim.clock.monotonic();
    std::optional<MonoTime> hidden_at;
    for (int i = 0; i < 8 && !hidden_at; ++i) {
        advance(i == 0 ? 150ms : 250ms);
        tick();
        if (!sim.webview.is_visible(WindowLabel::heads)) hidden_at = sim.clock.monotonic();
    }
    ASSERT_TRUE(hidden_at);
    // The first tick after the switch sees it; 400 ms later, at the latest one tick after
    // that, the overlay hides.
    const MonoTime first_seen = switched + 150ms;
    // Hiding waits at least the settling time after the change is first seen, and at most one
    // further tick period.
    EXPECT_GE(*hidden_at - first_seen, heads_settling_time);
    EXPECT_LE(*hidden_at - first_seen, heads_settling_time + heads_tick_period);
    EXPECT_EQ(heads_scripts().size(), scripts + 1);
    EXPECT_EQ(heads_scripts().back(), hidden_script);

    // Away again: back after the same delay, with "shown".
    sim.foreground.window = other_app;
    const MonoTime left = sim.clock.monotonic();
    std::optional<MonoTime> shown_at;
    for (int i = 0; i < 8 && !shown_at; ++i) {
        advance(250ms);
        tick();
        if (sim.webview.is_visible(WindowLabel::heads)) shown_at = sim.clock.monotonic();
    }
    ASSERT_TRUE(shown_at);
    EXPECT_GE(*shown_at - left, 400ms);
    EXPECT_EQ(heads_scripts().back(), shown_script);

    // Back and forth within 400 ms: the settled value never moves.
    const auto before = heads_scripts().size();
    // Alternating every 250 ms never holds either state for the settling time, so the overlay
    // stays shown and no script is sent.
    for (int i = 0; i < 12; ++i) {
        sim.foreground.window = (i % 2 == 0) ? main : other_app;
        advance(250ms);
        tick();
        EXPECT_TRUE(sim.webview.is_visible(WindowLabel::heads));
    }
    EXPECT_EQ(heads_scripts().size(), before);
}

TEST_F(HeadsFixture, FullScreenHidesAndTheOverlayInFrontStaysShown) {
    show_overlay();
    // Presentation mode counts as full screen, and a single tick hides the overlay.
    sim.heads_desktop.notification_state = UserNotificationState::presentation_mode;
    tick();
    EXPECT_FALSE(sim.webview.is_visible(WindowLabel::heads));
    EXPECT_EQ(heads_scripts().back(), hidden_script);

    sim.heads_desktop.notification_state = UserNotificationState::accepts_notifications;
    tick();
    ASSERT_TRUE(sim.webview.is_visible(WindowLabel::heads));

    // Holding the focus, the overlay is the foreground window: a full-screen application
    // does not hide it.
    ASSERT_TRUE(call("heads_focus", R"({"on":true})"));
    sim.heads_desktop.notification_state = UserNotificationState::busy;
    tick();
    EXPECT_TRUE(sim.webview.is_visible(WindowLabel::heads));
}

TEST_F(HeadsFixture, MinimisedMainSkipsPlacementAndStillShows) {
    set_up_heads();
    // A minimised main window causes no placement even with a stored frame, and the overlay still
    // shows once its page loads.
    ASSERT_TRUE(sim.webview.minimize(WindowLabel::main));
    sim.foreground.window = main;
    cx.records.heads.with([](HeadsRecord& h) { h.frame = Frame{0, 0, 100, 100}; });
    const auto placements = sim.heads_desktop.placements().size();
    tick();
    finish_heads_load();
    tick();
    EXPECT_EQ(sim.heads_desktop.placements().size(), placements);
    EXPECT_TRUE(sim.webview.is_visible(WindowLabel::heads));
}

TEST_F(HeadsFixture, PlacementFollowsTheMainWindowsMonitorAndAsksForShapesAgain) {
    // Monitor 1 has its work area at (1920, 24). The frame {100, 100, 300, 200} on monitor 0 is
    // placed at 100..400 × 100..300. After main moves, the same frame lands at 1920 + 100 = 2020
    // and 24 + 100 = 124.
    sim.heads_desktop.set_monitors(
        {MonitorInfo{"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
         MonitorInfo{"\\\\.\\DISPLAY2", {1920, 0, 3200, 1024}, {1920, 24, 3200, 1024}}});
    show_overlay();
    ASSERT_TRUE(call("heads_region", R"({"shapes":[],"frame":[100,100,300,200]})"));
    EXPECT_EQ(sim.heads_desktop.window_rect(heads()), (PixelRect{100, 100, 400, 300}));
    tick();
    const auto scripts = heads_scripts().size();

    sim.heads_desktop.move_to_monitor(main, 1);
    tick();
    EXPECT_EQ(sim.heads_desktop.window_rect(heads()), (PixelRect{2020, 124, 2320, 324}));
    EXPECT_EQ(heads_scripts().size(), scripts + 1);
    // A placement change while shown re-sends "shown", so the page sends its shapes for the new
    // place.
    EXPECT_EQ(heads_scripts().back(), shown_script) << "moved while shown: send the shapes again";
    tick();
    EXPECT_EQ(heads_scripts().size(), scripts + 1) << "in place: nothing to say";

    // A frame that no longer fits the monitor: the whole work area.
    cx.records.heads.with([](HeadsRecord& h) { h.frame = Frame{2000, 0, 100, 100}; });
    // x = 2000 from 1920 with a 1280-wide work area lies outside it, so placement falls back to
    // the whole work area.
    tick();
    EXPECT_EQ(sim.heads_desktop.window_rect(heads()), (PixelRect{1920, 24, 3200, 1024}));

    // Monitor information unreadable: placement is skipped.
    const auto placements = sim.heads_desktop.placements().size();
    sim.heads_desktop.fail_monitor_info = true;
    sim.heads_desktop.move_to_monitor(main, 0);
    tick();
    // With monitor information unreadable, the tick records no placement.
    EXPECT_EQ(sim.heads_desktop.placements().size(), placements);
}

TEST_F(HeadsFixture, BrokenHeadsPageIsReloadedOnTheBackOffSchedule) {
    set_up_heads();
    // Reloads never finish and the page is about:blank, so the heads page never becomes healthy
    // and keeps being reloaded.
    sim.webview.navigate_loads = false;
    ASSERT_TRUE(sim.webview.load_page(WindowLabel::heads, "about:blank"));
    const MonoTime start = sim.clock.monotonic();
    std::vector<long> reloads_at;
    std::size_t seen = 0;
    // 4001 ticks of 250 ms cover 1000 seconds.
    for (int i = 0; i <= 1000 * 4; ++i) {
        tick();
        // A change in the navigation count marks a reload, timed in whole seconds from the start.
        if (heads_navigations() != seen) {
            seen = heads_navigations();
            reloads_at.push_back(
                std::chrono::duration_cast<std::chrono::seconds>(sim.clock.monotonic() - start)
                    .count());
        }
        EXPECT_FALSE(sim.webview.is_visible(WindowLabel::heads));
        advance(250ms);
    }
    // The gaps are 5, 10, 20, 40, 80 and 160 s, each double the one before, then 300 s from there
    // on.
    EXPECT_EQ(reloads_at, (std::vector<long>{0, 5, 15, 35, 75, 155, 315, 615, 915}));
}

TEST_F(HeadsFixture, MainLeavingTheAppHidesAndItsReturnReloadsAtOnce) {
    show_overlay();
    sim.webview.navigate_loads = false;
    // The main window falls back to the offline page.
    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, builtin_index_url()));
    // Main on the built-in offline page hides the overlay and suspends reloads.
    tick();
    EXPECT_FALSE(sim.webview.is_visible(WindowLabel::heads));
    EXPECT_EQ(heads_scripts().back(), hidden_script);
    const auto navigations = heads_navigations();
    for (int i = 0; i < 100; ++i) {
        advance(250ms);
        tick();
    }
    EXPECT_EQ(heads_navigations(), navigations) << "no reloads while main is away";

    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, web_app_page("/app/c/1")));
    // Returning under /app reloads at once. The next reload comes exactly 5 s later (4750 + 250
    // ms), so the back-off has restarted from its first step.
    tick();
    EXPECT_EQ(heads_navigations(), navigations + 1) << "back in the app: reloaded at once";
    advance(4750ms);
    tick();
    EXPECT_EQ(heads_navigations(), navigations + 1);
    advance(250ms);
    tick();
    EXPECT_EQ(heads_navigations(), navigations + 2) << "the back-off starts again at 5 s";
    finish_heads_load();
    tick();
    EXPECT_TRUE(sim.webview.is_visible(WindowLabel::heads));
}

TEST_F(HeadsFixture, SwitchedOffOrMissingOverlayShowsNothing) {
    show_overlay();
    // Switching the setting off hides the overlay on the next tick.
    cx.records.heads.with([](HeadsRecord& h) { h.setting = HeadsSetting::off; });
    tick();
    EXPECT_FALSE(sim.webview.is_visible(WindowLabel::heads));
    destroy_heads_window(cx);
    const auto calls = sim.webview.calls().size();
    // With the window gone, the tick makes no webview call at all.
    tick();
    EXPECT_EQ(sim.webview.calls().size(), calls) << "no overlay: the tick does nothing at all";
}

TEST_F(HeadsFixture, VisibilityThreadPostsTicksUntilTheLoopIsGone) {
    show_overlay();
    sim.host.end_loop_after(3);
    const MonoTime before = sim.clock.monotonic();
    // Three posts are accepted, one per tick period, and the fourth is refused after four periods
    // of clock time, which ends the loop.
    run_heads_visibility(cx);  // returns: the fourth post is refused
    EXPECT_EQ(sim.clock.monotonic() - before, 4 * heads_tick_period);
    EXPECT_EQ(sim.host.pending(), 3U);
    sim.foreground.window = main;
    sim.host.end_loop_after(100);
    // The three pending ticks all run when drained.
    EXPECT_EQ(sim.host.drain(), 3U);
}

// ---- focus ----

TEST_F(HeadsFixture, FocusIsBorrowedAndHandedBack) {
    // other_app is a visible, registered window and starts as the foreground.
    sim.heads_desktop.set_window(other_app, {});
    sim.foreground.window = other_app;
    show_overlay();

    // Turning focus on makes the overlay the foreground and focusable.
    ASSERT_TRUE(call("heads_focus", R"({"on":true})"));
    EXPECT_EQ(sim.foreground.window, heads());
    EXPECT_TRUE(sim.webview.window(WindowLabel::heads)->focusable);
    // A repeated "on" leaves the recorded previous_foreground unchanged.
    ASSERT_TRUE(call("heads_focus", R"({"on":true})"));
    EXPECT_EQ(cx.records.heads.snapshot().previous_foreground, other_app)
        << "the second call keeps the window the first one found";
    // Turning focus off hands the foreground back, makes the overlay unfocusable again and clears
    // focused.
    ASSERT_TRUE(call("heads_focus", R"({"on":false})"));
    EXPECT_EQ(sim.foreground.window, other_app);
    EXPECT_FALSE(sim.webview.window(WindowLabel::heads)->focusable);
    EXPECT_FALSE(cx.records.heads.snapshot().focused);

    // The user clicked elsewhere meanwhile: the focus stays where they went.
    ASSERT_TRUE(call("heads_focus", R"({"on":true})"));
    sim.foreground.window = 0x7100;
    // The foreground is no longer the overlay, so "off" leaves it where the user put it.
    ASSERT_TRUE(call("heads_focus", R"({"on":false})"));
    EXPECT_EQ(sim.foreground.window, 0x7100U);

    // The window to go back to has gone, or is hidden.
    for (bool remove : {true, false}) {
        sim::SimDesktopWindow w;
        w.visible = false;
        sim.heads_desktop.set_window(other_app, w);
        if (remove) sim.heads_desktop.remove_window(other_app);
        sim.foreground.window = other_app;
        ASSERT_TRUE(call("heads_focus", R"({"on":true})"));
        ASSERT_TRUE(call("heads_focus", R"({"on":false})"));
        EXPECT_EQ(sim.foreground.window, heads());
    }
}

TEST_F(HeadsFixture, FocusRefusals) {
    // The direct call with the main label reaches the body's label check.
    EXPECT_EQ(heads_focus(cx, WindowLabel::main, true).error(),
              "only the chat heads window takes this");
    // Before set_up_heads no overlay exists, and once it exists but has not been shown the refusal
    // differs. A refused call leaves focused unset.
    EXPECT_EQ(call("heads_focus", R"({"on":true})").error(), "Chat heads are off.");
    set_up_heads();
    EXPECT_EQ(call("heads_focus", R"({"on":true})").error(), "Chat heads are hidden right now.");
    EXPECT_FALSE(cx.records.heads.snapshot().focused);
    // The main window is not admitted at all.
    EXPECT_FALSE(call("heads_focus", R"({"on":true})", WindowLabel::main));
}

TEST_F(HeadsFixture, HidingEndsTheFocusWithoutHandingItBack) {
    sim.heads_desktop.set_window(other_app, {});
    sim.foreground.window = other_app;
    show_overlay();
    // The overlay holds the focus when its setting is switched off.
    ASSERT_TRUE(call("heads_focus", R"({"on":true})"));
    cx.records.heads.with([](HeadsRecord& h) { h.setting = HeadsSetting::off; });
    tick();
    EXPECT_FALSE(sim.webview.is_visible(WindowLabel::heads));
    EXPECT_FALSE(cx.records.heads.snapshot().focused);
    EXPECT_FALSE(sim.webview.window(WindowLabel::heads)->focusable);
    // The only foreground request is the one the "on" call made for the overlay. Hiding ends the
    // focus but never asks for other_app.
    EXPECT_EQ(sim.heads_desktop.foreground_asks(), std::vector<std::uintptr_t>{heads()});
}

// ---- opening a conversation ----

TEST_F(HeadsFixture, OpenAppNavigatesMainToTheLowerCaseConversation) {
    // The overlay holds a borrowed focus while main is minimised and hidden, so opening a
    // conversation must restore main as well as navigate it.
    sim.heads_desktop.set_window(other_app, {});
    sim.foreground.window = other_app;
    show_overlay();
    ASSERT_TRUE(call("heads_focus", R"({"on":true})"));
    ASSERT_TRUE(sim.webview.minimize(WindowLabel::main));
    ASSERT_TRUE(sim.webview.hide(WindowLabel::main));

    struct Case {
        std::string main_page;
        std::string id;
    };
    // An upper-case id from a settings page with a query and fragment, and a lower-case id from
    // about:blank, both navigate to the same lower-case /app/c/ path.
    for (const auto& [page, id] : std::initializer_list<Case>{
             {web_app_page("/app/settings?tab=1#x"), "0F8FAD5B-D9CB-469F-A165-70867728950E"},
             {"about:blank", "0f8fad5b-d9cb-469f-a165-70867728950e"},
         }) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, page));
        auto got = call("heads_open_app", R"({"channelId":")" + id + R"("})");
        ASSERT_TRUE(got) << got.error();
        // On success the command answers the JSON literal null.
        EXPECT_EQ(*got, "null");
        EXPECT_EQ(sim.webview.window(WindowLabel::main)->navigations.back(),
                  web_app_page("/app/c/0f8fad5b-d9cb-469f-a165-70867728950e"));
        EXPECT_TRUE(sim.webview.is_visible(WindowLabel::main));
        EXPECT_FALSE(sim.webview.is_minimized(WindowLabel::main));
        EXPECT_EQ(sim.foreground.window, main);
    }
    EXPECT_FALSE(cx.records.heads.snapshot().focused);
    // Opening a conversation ends the borrowed focus without returning it to other_app.
    EXPECT_EQ(std::ranges::count(sim.heads_desktop.foreground_asks(), other_app), 0)
        << "the borrowed focus ends without going back";
}

TEST_F(HeadsFixture, OpenAppRefusals) {
    set_up_heads();
    // Calling the body directly with the main label is refused before the id is looked at.
    EXPECT_EQ(heads_open_app(cx, WindowLabel::main, "0f8fad5b-d9cb-469f-a165-70867728950e").error(),
              "only the chat heads window opens a conversation this way");
    // Each id breaks the UUID form: empty, a group one digit short, a missing hyphen, a non-hex
    // digit, or braces around a short id.
    for (std::string_view id :
         {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb-469f-a165-70867728950e0",
          "0f8fad5b-d9cb-469f-a165-70867728950g", "{0f8fad5b-d9cb-469f-a165-7086772895}"}) {
        SCOPED_TRACE(id);
        auto navigations = sim.webview.window(WindowLabel::main)->navigations.size();
        EXPECT_EQ(call("heads_open_app", R"({"channelId":")" + std::string(id) + R"("})").error(),
                  "channelId must be a UUID");
        // A refused id causes no navigation of the main window.
        EXPECT_EQ(sim.webview.window(WindowLabel::main)->navigations.size(), navigations);
    }
}

}  // namespace
}  // namespace vt
