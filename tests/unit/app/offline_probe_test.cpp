/*
 * Unit tests for the offline probe, which the shell runs while the main window shows the built-in
 * page. The probe makes a network attempt to the configured origin's host and port with a 3000 ms
 * timeout; on failure it marks the tray offline, refreshes it, then tells the page the coming
 * delay through offline_hook_script and waits, doubling the delay from 5 s to at most 60 s after
 * each full wait. On success it navigates main to the web app, reloads heads if it had been
 * offline, and gives back its own offline mark. The fixture scripts the waits; the WaitForRetry
 * tests use the real condition variable.
 */
#include "app/offline_probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "app/web_urls.hpp"
#include "app/windows.hpp"
#include "config/settings.hpp"
#include "support/shell_fixture.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

std::string app_href() {
    return app_url()->href();
}
std::string heads_href() {
    return heads_url()->href();
}

// A heads window already on the heads page, so a test can see whether the probe reloads it.
WindowSpec heads_spec() {
    WindowSpec spec;
    spec.label = WindowLabel::heads;
    spec.url = heads_href();
    spec.title = "Vellumtide Talk chat heads";
    return spec;
}

// The probe over the sim desktop. The wait is scripted: each wait records the delay it
// was given and answers from `waits` (timed out once they run out), so no test sleeps.
struct OfflineProbe : ::testing::Test, testing::ShellFixture {
    // The tray status seen at each refresh call, in order.
    std::vector<DisplayedStatus> tray_at_refresh;
    // The delay handed to each wait, in order.
    std::vector<std::chrono::milliseconds> wait_delays;
    // Scripted wait outcomes, consumed front first; each may act on the shell before answering.
    std::deque<std::function<RetryWait(RetrySignal&, std::chrono::milliseconds)>> waits;

    void SetUp() override {
        // The main window as start-up leaves it: on the built-in page.
        ASSERT_TRUE(sim.webview.create_window(main_window_spec(false), main_window_handlers(cx)));
    }

    // Records the status at the moment of the refresh, which shows what the probe set before
    // asking for the redraw.
    RefreshTray refresh() {
        return [this] { tray_at_refresh.push_back(cx.state.tray.snapshot().status); };
    }
    RetryWaiter waiter() {
        return [this](RetrySignal& signal, std::chrono::milliseconds delay) {
            wait_delays.push_back(delay);
            // Unscripted waits answer timed_out, the answer that makes the probe double its delay.
            if (waits.empty()) return RetryWait::timed_out;
            auto next = std::move(waits.front());
            waits.pop_front();
            return next(signal, delay);
        };
    }
    void run() { run_offline_probe(cx, refresh(), waiter()); }

    std::vector<std::string> navigations(WindowLabel label) {
        auto w = sim.webview.window(label);
        return w ? w->navigations : std::vector<std::string>{};
    }
    DisplayedStatus tray_status() { return cx.state.tray.snapshot().status; }
};

// The expected hook scripts, one per delay, for comparison with the scripts the main window
// received.
std::vector<std::string> hooks(std::initializer_list<int> delays) {
    std::vector<std::string> out;
    for (int d : delays) out.push_back(offline_hook_script(d));
    return out;
}

TEST(OfflineHook, IsTheFixedTextWithTheDelay) {
    EXPECT_EQ(offline_hook_script(5), "window.qxOffline && window.qxOffline(5);");
    EXPECT_EQ(offline_hook_script(60), "window.qxOffline && window.qxOffline(60);");
}

// Https defaults to 443 and http to 80; the host is lowercased and IPv6 brackets are dropped.
// Every new target starts at a 5 s delay and not offline.
TEST(ProbeTarget, HostAndPortOfTheAddress) {
    struct Case {
        std::string_view url;
        std::string_view host;
        std::uint16_t port;
    };
    for (auto [url, host, port] : std::initializer_list<Case>{
             {"https://talk.example.com/app", "talk.example.com", 443},
             {"https://talk.example.com:443/app", "talk.example.com", 443},
             {"https://talk.example.com:8443/app", "talk.example.com", 8443},
             {"https://LOCALHOST:9/app", "localhost", 9},
             {"https://127.0.0.1/app", "127.0.0.1", 443},
             {"https://[::1]:7443/app", "::1", 7443},
             // A plain-http origin is served on 80, so that is where it is probed.
             {"http://talk.example.com/app", "talk.example.com", 80},
         }) {
        SCOPED_TRACE(url);
        auto parsed = parse_url(url);
        ASSERT_TRUE(parsed);
        auto target = probe_target(*parsed);
        EXPECT_EQ(target.host, host);
        EXPECT_EQ(target.port, port);
        EXPECT_EQ(target.delay_s, 5);
        EXPECT_FALSE(target.was_offline);
    }
}

TEST(ProbeTarget, ComesFromTheConfiguredOrigin) {
    auto target = probe_target();
    ASSERT_TRUE(target) << target.error();
    auto app = app_url();
    ASSERT_TRUE(app);
    EXPECT_EQ(target->host, probe_target(*app).host);
    EXPECT_FALSE(target->host.empty());
}

// A full wait doubles the delay, capped at 60 (40 gives 60, not 80); a signalled wait keeps it.
// Either way the state is now marked as having been offline.
TEST(AfterRetryWait, DoublesOnlyWhenTheTimeRanOutAndCapsAtSixty) {
    struct Case {
        int before;
        RetryWait how;
        int after;
    };
    for (auto [before, how, after] : std::initializer_list<Case>{
             {5, RetryWait::timed_out, 10},
             {20, RetryWait::timed_out, 40},
             {40, RetryWait::timed_out, 60},
             {60, RetryWait::timed_out, 60},
             {40, RetryWait::signalled, 40},
             {5, RetryWait::signalled, 5},
         }) {
        SCOPED_TRACE(before);
        ProbeState state{"h", 443, before, false};
        after_retry_wait(state, how);
        EXPECT_EQ(state.delay_s, after);
        EXPECT_TRUE(state.was_offline);
    }
}

// One successful attempt at start: no hook script, no wait, a single refresh while still checking,
// and main goes straight to the app.
TEST_F(OfflineProbe, OnlineAtStartGoesStraightToTheApp) {
    ASSERT_TRUE(sim.webview.create_window(heads_spec(), {}));
    run();
    auto attempts = sim.network.attempts();
    ASSERT_EQ(attempts.size(), 1u);
    auto target = probe_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(attempts[0], (sim::NetworkAttempt{target->host, target->port, 3000ms}));
    EXPECT_TRUE(main_scripts().empty());
    EXPECT_EQ(tray_at_refresh, (std::vector{DisplayedStatus::checking}));
    EXPECT_EQ(navigations(WindowLabel::main), (std::vector{app_href()}));
    // Never offline: the heads page loaded fine, so it is not reloaded.
    EXPECT_TRUE(navigations(WindowLabel::heads).empty());
    EXPECT_TRUE(wait_delays.empty());
}

// Six failures then a success. The delays run 5, 10, 20, 40, then 60 twice, since 80 is capped;
// seven attempts in all. The first attempt sees `checking`, every later one `offline`, and the
// last refresh shows `checking` again.
TEST_F(OfflineProbe, BacksOffWhileOfflineThenLoadsTheApp) {
    ASSERT_TRUE(sim.webview.create_window(heads_spec(), {}));
    sim.network.script({false, false, false, false, false, false, true});
    // While waiting the tray shows offline, the app has not been loaded anywhere.
    std::vector<DisplayedStatus> tray_during_waits;
    // Runs at each attempt, before its result, so it sees the tray and navigations as the previous
    // wait left them.
    sim.network.on_attempt = [&](std::size_t) {
        tray_during_waits.push_back(tray_status());
        EXPECT_TRUE(navigations(WindowLabel::main).empty());
    };
    run();

    EXPECT_EQ(main_scripts(), hooks({5, 10, 20, 40, 60, 60}));
    EXPECT_EQ(wait_delays, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
    EXPECT_EQ(sim.network.attempts().size(), 7u);
    EXPECT_EQ(tray_during_waits, (std::vector{DisplayedStatus::checking, DisplayedStatus::offline,
                                              DisplayedStatus::offline, DisplayedStatus::offline,
                                              DisplayedStatus::offline, DisplayedStatus::offline,
                                              DisplayedStatus::offline}));
    std::vector<DisplayedStatus> refreshed(6, DisplayedStatus::offline);
    refreshed.push_back(DisplayedStatus::checking);
    EXPECT_EQ(tray_at_refresh, refreshed);
    EXPECT_EQ(tray_status(), DisplayedStatus::checking);
    EXPECT_EQ(navigations(WindowLabel::main), (std::vector{app_href()}));
    // Having been offline, the probe reloads the heads page as well as loading the app.
    EXPECT_EQ(navigations(WindowLabel::heads), (std::vector{heads_href()}));
}

// A single failed attempt: the refresh happens before the hook script is injected, and the delay
// is not changed by the attempt.
TEST_F(OfflineProbe, MarksOfflineBeforeTellingThePage) {
    sim.network.script({false});
    ProbeState state{"h", 443, 20, false};
    EXPECT_FALSE(offline_probe_attempt(cx, state, [&] {
        tray_at_refresh.push_back(tray_status());
        // The tray is refreshed before the page hears about the next attempt.
        EXPECT_TRUE(main_scripts().empty());
    }));
    EXPECT_EQ(tray_at_refresh, (std::vector{DisplayedStatus::offline}));
    EXPECT_EQ(main_scripts(), hooks({20}));
    // The attempt itself leaves the back-off to the wait.
    EXPECT_EQ(state.delay_s, 20);
}

// After a success the tray returns to `checking` only if it still shows the probe's own `offline`;
// a status the page set during the wait is kept.
TEST_F(OfflineProbe, OnlyTakesBackItsOwnOfflineMark) {
    struct Case {
        std::optional<DisplayedStatus> set_by_page;  // while the probe waits
        DisplayedStatus after;
    };
    for (auto [set_by_page, after] : std::initializer_list<Case>{
             {std::nullopt, DisplayedStatus::checking},
             {DisplayedStatus::live, DisplayedStatus::live},
             {DisplayedStatus::paused_by_you, DisplayedStatus::paused_by_you},
             {DisplayedStatus::checking, DisplayedStatus::checking},
         }) {
        SCOPED_TRACE(set_by_page ? to_string(*set_by_page) : "none");
        // The fixture lives across cases, so the status, network script and scripted wait are set
        // again each time.
        cx.state.tray.with([](TraySection& t) { t.status = DisplayedStatus::checking; });
        sim.network.script({false, true});
        waits.push_back([&, status = set_by_page](RetrySignal&, std::chrono::milliseconds) {
            if (status) cx.state.tray.with([&](TraySection& t) { t.status = *status; });
            return RetryWait::timed_out;
        });
        run();
        EXPECT_EQ(tray_status(), after);
    }
}

// A reload during the 40 s wait ends that wait as signalled, so the delay stays 40 instead of
// growing to 60; the sequence becomes 5, 10, 20, 40, 40, 60.
TEST_F(OfflineProbe, ReloadingThePageDuringAWaitRetriesAtOnceWithTheSameDelay) {
    sim.network.script({false, false, false, false, false, false, true});
    auto timed_out = [](RetrySignal&, std::chrono::milliseconds) { return RetryWait::timed_out; };
    waits = {timed_out, timed_out, timed_out,
             // During the 40 s wait the user presses "Try again": the page reloads, and the
             // real wait ends at once.
             [&](RetrySignal& signal, std::chrono::milliseconds delay) {
                 EXPECT_TRUE(sim.webview.load_page(WindowLabel::main, builtin_index_url()));
                 // Calls the real wait with the shell's own signal, so this answer shows whether
                 // the reload raised it.
                 return wait_for_retry(signal, delay);
             }};
    run();
    EXPECT_EQ(main_scripts(), hooks({5, 10, 20, 40, 40, 60}));
    EXPECT_EQ(wait_delays, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 40s, 60s}));
    std::lock_guard<std::mutex> held(cx.records.offline_retry.mutex);
    // The flag the reload raised has been consumed by the wait.
    EXPECT_FALSE(cx.records.offline_retry.retry_now);
}

// The hook reaches main while it shows the built-in page. Without a main window an attempt still
// fails and marks offline, and a success still restores the tray and reports true, without
// creating a window.
TEST_F(OfflineProbe, HookReachesTheBuiltInPageAndIsSkippedWithoutAWindow) {
    sim.network.script({false});
    ProbeState state{"h", 443, 5, false};
    ASSERT_EQ(sim.webview.window(WindowLabel::main)->url, builtin_index_url());
    EXPECT_FALSE(offline_probe_attempt(cx, state, refresh()));
    EXPECT_EQ(main_scripts(), hooks({5}));

    ASSERT_TRUE(sim.webview.destroy_window(WindowLabel::main));
    sim.network.script({false, true});
    EXPECT_FALSE(offline_probe_attempt(cx, state, refresh()));
    EXPECT_EQ(tray_status(), DisplayedStatus::offline);
    // Online without either window: nothing to navigate, the tray still comes back.
    state.was_offline = true;
    EXPECT_TRUE(offline_probe_attempt(cx, state, refresh()));
    EXPECT_EQ(tray_status(), DisplayedStatus::checking);
    EXPECT_FALSE(sim.webview.has_window(WindowLabel::main));
}

// Even when navigation to the app fails, the probe ends after its one successful attempt, with a
// single refresh and the window left on the built-in page.
TEST_F(OfflineProbe, FailedNavigationStillEndsTheProbe) {
    sim.webview.fail_window_ops = true;
    run();
    EXPECT_EQ(sim.network.attempts().size(), 1u);
    EXPECT_EQ(sim.webview.window(WindowLabel::main)->url, builtin_index_url());
    EXPECT_EQ(tray_at_refresh.size(), 1u);
}

// After the window reached the web application, one of its loads cannot reach the server:
// the window goes back to the built-in page (no engine error page), and the probe that page
// starts waits first, as after a failed attempt, before it tries and brings the window back.
// Other pages keep the engine's answer.
TEST_F(OfflineProbe, AnUnreachableAppLoadGoesBackToTheBuiltInPageAndWaitsFirst) {
    // The main window's unreachable-load handler, captured before any case runs.
    const auto unreachable = sim.webview.window(WindowLabel::main)->handlers.load_unreachable;
    ASSERT_TRUE(unreachable);
    struct Case {
        std::string url;
        bool taken;
    };
    // Only a failed load of the web app's own address is taken over; sign-in, built-in and other
    // pages keep the engine's answer, and the handler answers false for them.
    for (const auto& [url, taken] : std::vector<Case>{
             {"https://login.microsoftonline.com/common/oauth2", false},
             {builtin_index_url(), false},
             {"https://elsewhere.example/app", false},
             {app_href(), true},
         }) {
        SCOPED_TRACE(url);
        EXPECT_EQ(unreachable(WindowLabel::main, url), taken);
    }
    // The handler only queues the navigation back on the host; draining runs it.
    ASSERT_EQ(sim.host.drain(), 1u) << "one navigation back, for the one app address";
    EXPECT_EQ(navigations(WindowLabel::main), (std::vector{builtin_index_url()}));

    // The built-in page's load does not ask for an attempt at once.
    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, builtin_index_url()));
    {
        std::lock_guard<std::mutex> held(cx.records.offline_retry.mutex);
        EXPECT_FALSE(cx.records.offline_retry.retry_now);
    }
    sim.network.script({true});
    sim.network.on_attempt = [&](std::size_t) {
        // At the time of the attempt exactly one 5 s wait must already have happened.
        EXPECT_EQ(wait_delays, (std::vector<std::chrono::milliseconds>{5s}))
            << "the probe tried before waiting";
    };
    run();
    EXPECT_EQ(sim.network.attempts().size(), 1u);
    EXPECT_EQ(navigations(WindowLabel::main), (std::vector{builtin_index_url(), app_href()}));
    EXPECT_TRUE(main_scripts().empty()) << "the page hears of waits only after a failed attempt";

    // The next probe (the user brings the built-in page back later) tries at once again.
    wait_delays.clear();
    sim.network.on_attempt = nullptr;
    // The wait-first request is used up by one probe: reloading the built-in page later starts a
    // probe that tries without waiting.
    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, builtin_index_url()));
    run();
    EXPECT_TRUE(wait_delays.empty());
}

// The real wait, over the real condition variable.
TEST(WaitForRetry, RaisedFlagEndsTheWaitAtOnceAndIsCleared) {
    RetrySignal signal;
    signal.raise();
    EXPECT_EQ(wait_for_retry(signal, 1h), RetryWait::signalled);
    std::lock_guard<std::mutex> held(signal.mutex);
    EXPECT_FALSE(signal.retry_now);
}

TEST(WaitForRetry, ElapsedDelayIsATimeOut) {
    RetrySignal signal;
    // A zero delay has already elapsed, so the wait times out without a signal.
    EXPECT_EQ(wait_for_retry(signal, 0ms), RetryWait::timed_out);
}

TEST(WaitForRetry, RaiseFromAnotherThreadWakesALongWait) {
    RetrySignal signal;
    std::atomic<bool> done{false};
    std::thread raiser([&] {
        // Keep raising until the waiter is through, whenever it starts waiting.
        while (!done.load()) {
            signal.raise();
            std::this_thread::yield();
        }
    });
    // With a one-hour delay, only the raised flag can end this wait within the test.
    EXPECT_EQ(wait_for_retry(signal, 1h), RetryWait::signalled);
    done = true;
    raiser.join();
}

// Notifications without the flag set must not end the wait; it runs out the full delay, checked by
// measuring at least 150 ms elapsed.
TEST(WaitForRetry, SpuriousWakeUpsWaitOutTheRest) {
    RetrySignal signal;
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done.load()) {
            signal.wake.notify_all();  // no flag: not a retry
            std::this_thread::yield();
        }
    });
    constexpr auto delay = 150ms;
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_retry(signal, delay), RetryWait::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - began, delay);
    done = true;
    waker.join();
}

}  // namespace
}  // namespace vt
