#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/web_urls.hpp"
#include "config/settings.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/shell.hpp"
#include "tray/tray_state.hpp"

namespace vt {
namespace {

struct Startup : ::testing::Test {
    sim::SimPlatform sim;
    WorkerPool pool{1};

    std::unique_ptr<Shell> make(std::vector<std::string_view> args) {
        return std::make_unique<Shell>(sim.platform(), args, pool);
    }
};

TEST_F(Startup, StepsRunInTheirFixedOrder) {
    auto shell = make({"vellumtide-talk"});
    std::vector<int> ran;
    ASSERT_TRUE(shell->startup().run(shell->context(), &ran));
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
    // What the steps did, in order: the window before the tray, the tray before the title.
    auto calls = sim.webview.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "create main");
    EXPECT_EQ(shell->context().records.main_handle_for_hook.load(),
              sim.webview.native_handle(WindowLabel::main));
    EXPECT_EQ(shell->context().records.main_handle_for_heads.load(),
              sim.webview.native_handle(WindowLabel::main));
    EXPECT_TRUE(sim.tray.has_icon(tray_icon_id));
    EXPECT_EQ(sim.webview.window(WindowLabel::main)->title,
              "Checking your status\u2026 \u00B7 Vellumtide Talk");
}

TEST_F(Startup, OfflineProbeThreadTakesTheMainWindowToTheApp) {
    auto shell = make({"vellumtide-talk"});
    ASSERT_TRUE(shell->start());
    EXPECT_EQ(sim.threads.spawned(),
              (std::vector<std::string>{"ducking-watchdog", "side-button-events",
                                        "heads-visibility", "session-watch", "talk-watchdog",
                                        "offline-probe", "update-check-wait", "update-cycle"}));
    // Offline once: the tray refresh the probe was given shows it in the title. The page
    // finished loading meanwhile, so the real wait ends at once.
    sim.network.script({false, true});
    std::vector<std::string> titles;
    sim.network.on_attempt = [&](std::size_t) {
        titles.push_back(sim.webview.window(WindowLabel::main)->title);
        if (titles.size() == 1) sim.webview.load_page(WindowLabel::main, builtin_index_url());
    };
    ASSERT_TRUE(sim.threads.run("offline-probe"));
    EXPECT_EQ(titles, (std::vector<std::string>{"Checking your status\u2026 \u00B7 Vellumtide Talk",
                                                "Offline, live is off \u00B7 Vellumtide Talk"}));
    auto main = sim.webview.window(WindowLabel::main);
    EXPECT_EQ(main->scripts,
              (std::vector<std::string>{"window.qxOffline && window.qxOffline(5);"}));
    EXPECT_EQ(main->url, app_url()->href());
    EXPECT_EQ(main->title, "Checking your status\u2026 \u00B7 Vellumtide Talk");
}

TEST_F(Startup, ThreadThatCannotStartEndsStartUp) {
    sim.threads.fail_spawn = true;
    auto shell = make({"vellumtide-talk"});
    std::vector<int> ran;
    EXPECT_FALSE(shell->startup().run(shell->context(), &ran));
    EXPECT_EQ(ran.back(), 1);  // the first thread, the ducking watchdog

    // Each thread step on its own ends start-up when its thread cannot start.
    for (auto step : {StartupStep::ducking_watchdog, StartupStep::side_button_thread,
                      StartupStep::heads_visibility, StartupStep::talk_watchdog,
                      StartupStep::offline_probe, StartupStep::update_check}) {
        StartupSequence only;
        only.set(step, standard_startup().get(step));
        std::vector<int> one;
        EXPECT_FALSE(only.run(shell->context(), &one));
        EXPECT_EQ(one, std::vector<int>{static_cast<int>(step)});
    }
}

TEST_F(Startup, MainWindowStartsOnTheBuiltInPage) {
    auto shell = make({"vellumtide-talk"});
    ASSERT_TRUE(shell->start());
    auto main = sim.webview.window(WindowLabel::main);
    ASSERT_TRUE(main);
    EXPECT_EQ(main->url, builtin_index_url());
    EXPECT_TRUE(main->visible);
    EXPECT_EQ(main->spec.inner_size, (LogicalSize{1280, 820}));
    EXPECT_EQ(main->spec.min_inner_size, (LogicalSize{480, 560}));
    EXPECT_EQ(main->spec.title, "Vellumtide Talk");
}

TEST_F(Startup, AutostartedStartsHiddenWithTheTrayPresent) {
    auto shell = make({"vellumtide-talk", "--autostarted"});
    ASSERT_TRUE(shell->start());
    EXPECT_FALSE(sim.webview.window(WindowLabel::main)->visible);
    EXPECT_TRUE(sim.tray.has_icon(tray_icon_id));
    // The tray shows the icon: the window stays hidden once the grace has passed.
    ASSERT_TRUE(sim.threads.run("tray-host-check"));
    EXPECT_FALSE(sim.webview.window(WindowLabel::main)->visible);
    sim.tray.choose(tray_icon_id, "open");
    EXPECT_TRUE(sim.webview.window(WindowLabel::main)->visible);
}

TEST_F(Startup, AutostartedWithoutATrayHostComesUpShownAfterAll) {
    sim.tray.host = false;
    auto shell = make({"vellumtide-talk", "--autostarted"});
    ASSERT_TRUE(shell->start());
    EXPECT_FALSE(sim.webview.window(WindowLabel::main)->visible);
    ASSERT_TRUE(sim.threads.run("tray-host-check"));
    auto main = sim.webview.window(WindowLabel::main);
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    // Closed again, it is only minimised: there is still no other way back.
    EXPECT_FALSE(sim.webview.request_close(WindowLabel::main));
    EXPECT_TRUE(sim.webview.window(WindowLabel::main)->visible);

    // The check runs only for a window started hidden, and a check that cannot start ends
    // start-up as any other thread does.
    sim::SimPlatform plain;
    Shell normal(plain.platform(), std::vector<std::string_view>{"vellumtide-talk"}, pool);
    ASSERT_TRUE(normal.start());
    auto names = plain.threads.spawned();
    EXPECT_EQ(std::find(names.begin(), names.end(), "tray-host-check"), names.end());
    plain.threads.fail_spawn = true;
    sim.threads.fail_spawn = true;
    StartupSequence tray_only;
    tray_only.set(StartupStep::tray_icon, standard_startup().get(StartupStep::tray_icon));
    EXPECT_TRUE(tray_only.run(normal.context()));
    EXPECT_FALSE(tray_only.run(shell->context()));
}

TEST_F(Startup, FailingMainWindowEndsStartUp) {
    sim.webview.fail_create = true;
    auto shell = make({"vellumtide-talk"});
    auto started = shell->start();
    ASSERT_FALSE(started);
    EXPECT_FALSE(sim.tray.has_icon(tray_icon_id));
}

TEST_F(Startup, MissingTrayDoesNotStopTheShell) {
    sim.tray.fail_create = true;
    auto shell = make({"vellumtide-talk"});
    ASSERT_TRUE(shell->start());
    EXPECT_EQ(sim.webview.window(WindowLabel::main)->title,
              "Checking your status\u2026 \u00B7 Vellumtide Talk");
}

TEST_F(Startup, SecondLaunchShowsAHiddenWindow) {
    auto shell = make({"vellumtide-talk", "--autostarted"});
    ASSERT_TRUE(shell->start());
    shell->second_launch();
    auto main = sim.webview.window(WindowLabel::main);
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
}

TEST_F(Startup, BuiltInPageLoadRaisesTheRetrySignal) {
    auto shell = make({"vellumtide-talk"});
    ASSERT_TRUE(shell->start());
    auto& signal = shell->context().records.offline_retry;
    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, builtin_index_url()));
    {
        std::lock_guard<std::mutex> held(signal.mutex);
        EXPECT_TRUE(signal.retry_now);
        signal.retry_now = false;
    }
    // A web application page does not raise it.
    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, std::string(config::web_origin) + "/app"));
    std::lock_guard<std::mutex> held(signal.mutex);
    EXPECT_FALSE(signal.retry_now);
}

// Once the probe has brought the window to the web application it ends. A page that then
// sends the window back to the built-in page (or a step back in its history) must not leave
// it on "Connecting…": the probe starts again, tells the page while the host is out of
// reach, and takes the window back to the web application.
TEST_F(Startup, BuiltInPageAfterTheProbeEndedStartsItAgain) {
    auto shell = make({"vellumtide-talk"});
    ASSERT_TRUE(shell->start());
    const std::string app = app_url()->href();
    ASSERT_TRUE(sim.threads.run("offline-probe"));
    ASSERT_EQ(sim.webview.window(WindowLabel::main)->url, app);
    // While the probe still ran, built-in loads only woke it; it was never started twice.
    EXPECT_EQ(sim.threads.spawned(),
              (std::vector<std::string>{"ducking-watchdog", "side-button-events",
                                        "heads-visibility", "session-watch", "talk-watchdog",
                                        "offline-probe", "update-check-wait", "update-cycle"}));

    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, builtin_index_url()));
    // The host is out of reach once; the user presses "Try again", which reloads the page.
    sim.network.script({false, true});
    sim.network.on_attempt = [&](std::size_t index) {
        if (index == 1) {
            EXPECT_TRUE(sim.webview.load_page(WindowLabel::main, builtin_index_url()));
        }
    };
    ASSERT_TRUE(sim.threads.run("offline-probe")) << "the probe was not started again";
    auto main = sim.webview.window(WindowLabel::main);
    EXPECT_EQ(main->navigations, (std::vector<std::string>{app, app}));
    EXPECT_EQ(main->url, app);
    // A fresh run: its first wait is 5 s again.
    EXPECT_EQ(main->scripts,
              (std::vector<std::string>{"window.qxOffline && window.qxOffline(5);"}));
    EXPECT_EQ(sim.network.attempts().size(), 3u);
    EXPECT_FALSE(sim.threads.run("offline-probe")) << "a reload while probing started another";

    // And so every time the window comes back to the built-in page.
    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, builtin_index_url()));
    ASSERT_TRUE(sim.threads.run("offline-probe"));
    EXPECT_EQ(sim.webview.window(WindowLabel::main)->url, app);
}

TEST_F(Startup, NavigationPolicyOnTheMainWindow) {
    auto shell = make({"vellumtide-talk"});
    ASSERT_TRUE(shell->start());
    std::string origin(config::web_origin);
    EXPECT_TRUE(sim.webview.load_page(WindowLabel::main, origin + "/app/c/x"));
    EXPECT_FALSE(sim.webview.load_page(WindowLabel::main, "https://example.com/app"));
    EXPECT_EQ(sim.webview.window(WindowLabel::main)->url, origin + "/app/c/x");
}

TEST_F(Startup, ExitRunsTheExitActions) {
    auto shell = make({"vellumtide-talk"});
    int ran = 0;
    shell->context().hooks.on_exit.push_back([&] { ++ran; });
    ASSERT_TRUE(shell->start());
    quit(shell->context());
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(sim.webview.exit_status(), 0);
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// Step 13 marks the watch as starting, whatever it read before, and hands the watch to a
// thread of its own; the status moves on only on that thread.
TEST_F(Startup, SessionWatchStartsAsItsOwnThread) {
    auto shell = make({"vellumtide-talk"});
    auto& status = shell->context().records.lock_watch;
    status.store(LockWatchStatus::stopped);
    ASSERT_TRUE(shell->start());
    EXPECT_EQ(status.load(), LockWatchStatus::starting);

    std::vector<LockWatchStatus> at_run;
    sim.session_watch.spy = [&](std::string_view call) {
        if (call == "run") at_run.push_back(status.load());
    };
    ASSERT_TRUE(sim.threads.run("session-watch"));
    EXPECT_EQ(at_run, (std::vector<LockWatchStatus>{LockWatchStatus::running}));
    EXPECT_EQ(status.load(), LockWatchStatus::stopped);

    sim.threads.fail_spawn = true;
    StartupSequence watch_only;
    watch_only.set(StartupStep::session_watch, standard_startup().get(StartupStep::session_watch));
    EXPECT_FALSE(watch_only.run(shell->context()));
}

}  // namespace
}  // namespace vt
