/*
 * Tests the watch that reacts to session lock and sleep. The fixture sends the shell's window
 * calls through a logging wrapper around the sim's webview, sets up a tray, a main window on the
 * web origin and a heads window, and can start a talk before it feeds scripted session changes to
 * run_session_watch. The tests check the order of page scripts and title changes, and that unlock
 * and resume leave a talk alone. They also check that pages off the web origin get nothing, and
 * the retry back-off, status and diagnostic lines while the session services are unavailable.
 */
#include "presence/session_watch.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/page_events.hpp"
#include "app/talk.hpp"
#include "app/web_urls.hpp"
#include "app/windows.hpp"
#include "config/settings.hpp"
#include "core/worker_pool.hpp"
#include "platform/sim/sim_platform.hpp"
#include "tray/tray_state.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Passes everything to the sim's windows and keeps one log across both windows, so the
// order between the main and heads pages and the tray's title is visible.
class OrderedWebview final : public WebviewShell {
public:
    // Holds a reference, so the wrapped shell must outlive this wrapper; here both are fixture
    // members and sim is declared first.
    explicit OrderedWebview(WebviewShell& inner) : inner_(inner) {}

    Status create_window(const WindowSpec& spec, WebviewHandlers handlers) override {
        return inner_.create_window(spec, std::move(handlers));
    }
    Status destroy_window(WindowLabel label) override { return inner_.destroy_window(label); }
    bool has_window(WindowLabel label) override { return inner_.has_window(label); }
    Status show(WindowLabel label) override { return inner_.show(label); }
    Status hide(WindowLabel label) override { return inner_.hide(label); }
    Status unminimize(WindowLabel label) override { return inner_.unminimize(label); }
    Status minimize(WindowLabel label) override { return inner_.minimize(label); }
    Status focus(WindowLabel label) override { return inner_.focus(label); }
    // Titles are logged before being forwarded, so they land in the same sequence as the scripts
    // and the log shows their true order.
    Status set_title(WindowLabel label, std::string_view title) override {
        record(label, "title " + std::string(title));
        return inner_.set_title(label, title);
    }
    Status set_focusable(WindowLabel label, bool focusable) override {
        return inner_.set_focusable(label, focusable);
    }
    Status watch_scale(WindowLabel label, std::function<void(double)> changed) override {
        return inner_.watch_scale(label, std::move(changed));
    }
    bool is_visible(WindowLabel label) override { return inner_.is_visible(label); }
    bool is_minimized(WindowLabel label) override { return inner_.is_minimized(label); }
    bool is_focused(WindowLabel label) override { return inner_.is_focused(label); }
    std::uintptr_t native_handle(WindowLabel label) override { return inner_.native_handle(label); }
    std::optional<std::string> current_url(WindowLabel label) override {
        return inner_.current_url(label);
    }
    Status navigate(WindowLabel label, std::string_view url) override {
        return inner_.navigate(label, url);
    }
    // Each script is copied into the log under its window's label before it is moved on to the
    // sim.
    void evaluate_script(WindowLabel label, std::string script) override {
        record(label, script);
        inner_.evaluate_script(label, std::move(script));
    }
    void set_window_event_handler(std::function<bool(WindowLabel, WindowEvent)> handler) override {
        inner_.set_window_event_handler(std::move(handler));
    }
    void exit(int status) override { inner_.exit(status); }
    void set_exit_handler(std::function<void()> handler) override {
        inner_.set_exit_handler(std::move(handler));
    }

    // Returns a copy taken under the lock, so a test can compare it while another thread may still
    // be recording.
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> held(mutex_);
        return log_;
    }
    void clear() {
        std::lock_guard<std::mutex> held(mutex_);
        log_.clear();
    }

private:
    // Any label other than main is logged as heads, which fits the two windows this fixture
    // creates.
    void record(WindowLabel label, std::string what) {
        std::lock_guard<std::mutex> held(mutex_);
        log_.push_back((label == WindowLabel::main ? "main: " : "heads: ") + what);
    }

    WebviewShell& inner_;
    std::mutex mutex_;
    std::vector<std::string> log_;
};

// The main window must show this page on the web origin for the session events to reach it.
std::string web_page() {
    return std::string(config::web_origin) + "/app";
}

// The main window's expected titles while recording and after falling back to live.
const std::string recording_title = "Recording \u00B7 Vellumtide Talk";
const std::string live_title = "Live \u00B7 Vellumtide Talk";

struct SessionWatchTest : ::testing::Test {
    sim::SimPlatform sim;
    OrderedWebview webview{sim.webview};
    WorkerPool pool{1};
    // The platform is given the logging wrapper as its webview, so the code under test goes
    // through it, while SetUp below calls sim.webview directly and is not logged.
    ShellContext cx{sim.platform({.webview = &webview}), {}, {}, pool, false, {}};
    std::ostringstream diagnostics;

    void SetUp() override {
        ASSERT_TRUE(create_tray_icon(cx));
        ASSERT_TRUE(sim.webview.create_window(main_window_spec(false), main_window_handlers(cx)));
        ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, web_page()));
        WindowSpec heads;
        heads.label = WindowLabel::heads;
        heads.url = heads_url()->href();
        ASSERT_TRUE(sim.webview.create_window(heads, {}));
        // Goes through cx, so its title change is logged; tests clear the log before they compare.
        ASSERT_TRUE(set_tray_state(cx, "live", 0));
    }

    // The page is recording a talk the talk key started.
    void talking() {
        // false is the press (the later call with true is the release), which starts a talk at the
        // current sim time.
        talk_event(cx, false, sim.clock.monotonic());
        // Sets the recording flag as the page's report would, so refresh_tray switches to the
        // recording title checked next.
        cx.state.tray.with([](TraySection& t) { t.recording = true; });
        refresh_tray(cx);
        ASSERT_EQ(sim.webview.window(WindowLabel::main)->title, recording_title);
        // Drops the entries from setup and from starting the talk, so each test sees only what the
        // watch does.
        webview.clear();
    }

    // Scripts the changes the sim's watch will deliver, then runs the watch on this thread until
    // it returns, with its lines going into diagnostics.
    void watch(std::vector<SessionChange> changes) {
        sim.session_watch.changes = std::move(changes);
        run_session_watch(cx, diagnostics);
    }
};

TEST_F(SessionWatchTest, LockOrSleepDuringATalkCancelsItThenTellsBothPagesThenClearsRecording) {
    struct Case {
        SessionChange change;
        SessionAction action;
    };
    // Both changes run on the same fixture; talking() starts a fresh talk and clears the log on
    // each round.
    for (auto [change, action] : {Case{SessionChange::lock, SessionAction::lock},
                                  Case{SessionChange::sleep, SessionAction::sleep}}) {
        SCOPED_TRACE(std::string(to_string(action)));
        talking();
        watch({change});
        // Expected order: cancel the talk on main first, then tell main and then heads, and only
        // then does the title fall back to live.
        EXPECT_EQ(webview.log(),
                  (std::vector<std::string>{
                      "main: " + ptt_script(TalkAction::cancel), "main: " + session_script(action),
                      "heads: " + session_script(action), "main: title " + live_title}));
        EXPECT_FALSE(cx.state.tray.snapshot().recording);
        EXPECT_FALSE(cx.state.talk.snapshot().talk_start.has_value());
        // The talk is over: releasing the key afterwards sends no stop.
        webview.clear();
        talk_event(cx, true, sim.clock.monotonic());
        EXPECT_TRUE(webview.log().empty());
    }
}

TEST_F(SessionWatchTest, LockWhileNotTalkingSendsNoTalkEvent) {
    // Drops the live title logged in SetUp, so only the watch's own entries remain.
    webview.clear();
    watch({SessionChange::lock});
    EXPECT_EQ(webview.log(),
              (std::vector<std::string>{"main: " + session_script(SessionAction::lock),
                                        "heads: " + session_script(SessionAction::lock),
                                        "main: title " + live_title}));
}

TEST_F(SessionWatchTest, UnlockAndResumeSendNothingAndKeepTheTalk) {
    talking();
    // Neither change may touch the pages, the tray's recording flag or the running talk.
    watch({SessionChange::unlock, SessionChange::resume});
    EXPECT_TRUE(webview.log().empty());
    EXPECT_TRUE(cx.state.tray.snapshot().recording);
    EXPECT_TRUE(cx.state.talk.snapshot().talk_start.has_value());
}

TEST_F(SessionWatchTest, PagesOffTheWebOriginOrMissingDropTheEvent) {
    // The heads window is gone and the main window shows the built-in page.
    ASSERT_TRUE(sim.webview.destroy_window(WindowLabel::heads));
    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, builtin_index_url()));
    talking();
    watch({SessionChange::sleep});
    // No logged entry may contain the searched-for text, yet the recording flag below is still
    // cleared, so dropping the event for the pages does not skip the local cleanup.
    for (const std::string& entry : webview.log())
        EXPECT_EQ(entry.find("qx:"), std::string::npos) << entry;
    EXPECT_FALSE(cx.state.tray.snapshot().recording);
}

TEST(SessionRetryDelay, DoublesFromOneSecondUpToThirty) {
    struct Case {
        std::uint32_t attempt;
        std::chrono::seconds delay;
    };
    // The delay doubles 1, 2, 4, 8, 16 s; attempt 5 would be 32 s and is capped at 30, and
    // attempts 63, 64 and the largest uint32 must still give the cap.
    for (auto [attempt, delay] : {Case{0, 1s}, Case{1, 2s}, Case{2, 4s}, Case{3, 8s}, Case{4, 16s},
                                  Case{5, 30s}, Case{6, 30s}, Case{63, 30s}, Case{64, 30s},
                                  Case{std::numeric_limits<std::uint32_t>::max(), 30s}}) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(session_retry_delay(attempt), delay);
    }
}

// Started before the services are there: every failed attempt says so, with its number,
// the status reads "retrying" until the subscription works, and the pauses follow the
// back-off.
TEST_F(SessionWatchTest, RetriesWithBackOffAndLinesUntilRunningThenStopped) {
    // Seven failures each for opening the window and for subscribing; the eighth try of each
    // succeeds.
    const int failures = 7;
    for (int i = 0; i < failures; ++i) {
        sim.session_watch.open_results.push_back(fail("no window"));
        sim.session_watch.subscribe_results.push_back(fail("no service"));
    }
    struct Seen {
        std::string call;
        LockWatchStatus status;
        MonoTime at;
    };
    std::vector<Seen> seen;
    // Records every call with the status at that moment and the sim time, for the order, status
    // and gap checks below.
    sim.session_watch.spy = [&](std::string_view call) {
        seen.push_back({std::string(call), cx.records.lock_watch.load(), sim.clock.monotonic()});
    };
    // Nothing to wait on: each pause is slept in full.
    watch({});

    // All seven window lines come first, because every open is retried before subscribing starts;
    // the subscribe lines number their attempts from 1.
    std::string expected;
    for (int i = 0; i < failures; ++i)
        expected += "[session] could not create the lock/sleep window; retrying\n";
    for (int i = 1; i <= failures; ++i)
        expected += "[session] lock notifications not available yet (attempt " + std::to_string(i) +
                    "); open mic stays off until they are\n";
    expected +=
        "[session] the lock/sleep watch stopped; open mic is refused until the app restarts\n";
    EXPECT_EQ(diagnostics.str(), expected);

    const std::vector<std::chrono::seconds> backoff{1s, 2s, 4s, 8s, 16s, 30s, 30s};
    std::vector<std::string> calls;
    std::vector<LockWatchStatus> statuses;
    for (const Seen& each : seen) {
        calls.push_back(each.call);
        statuses.push_back(each.status);
    }
    // Eight opens (seven failed and one that works), then seven subscribe and wait pairs, then the
    // working subscribe and run: 8 + 14 + 2 = 24 calls.
    std::vector<std::string> expected_calls(failures + 1, "open");
    for (int i = 0; i < failures; ++i) {
        expected_calls.emplace_back("subscribe");
        expected_calls.emplace_back("wait");
    }
    expected_calls.emplace_back("subscribe");
    expected_calls.emplace_back("run");
    EXPECT_EQ(calls, expected_calls);

    ASSERT_EQ(seen.size(), expected_calls.size());
    // starting is seen only at the first open, retrying from the second open through the last
    // subscribe, running at run, and stopped once the watch has returned.
    EXPECT_EQ(statuses.front(), LockWatchStatus::starting);
    for (std::size_t i = 1; i + 1 < seen.size(); ++i)
        EXPECT_EQ(statuses[i], LockWatchStatus::retrying) << i;
    EXPECT_EQ(statuses.back(), LockWatchStatus::running);
    EXPECT_EQ(cx.records.lock_watch.load(), LockWatchStatus::stopped);

    // The pauses between the attempts to open, and between the attempts to subscribe.
    std::vector<std::chrono::nanoseconds> open_gaps, subscribe_gaps;
    std::vector<MonoTime> opens, subscribes;
    for (const Seen& each : seen) {
        if (each.call == "open") opens.push_back(each.at);
        if (each.call == "subscribe") subscribes.push_back(each.at);
    }
    for (std::size_t i = 1; i < opens.size(); ++i) open_gaps.push_back(opens[i] - opens[i - 1]);
    for (std::size_t i = 1; i < subscribes.size(); ++i)
        subscribe_gaps.push_back(subscribes[i] - subscribes[i - 1]);
    // The opens are spaced 1, 2, 4, 8, 16, 30, 30 s apart even though no wait call appears among
    // them, so those pauses are slept on the clock alone.
    EXPECT_EQ(open_gaps, std::vector<std::chrono::nanoseconds>(backoff.begin(), backoff.end()));
    EXPECT_EQ(subscribe_gaps,
              std::vector<std::chrono::nanoseconds>(backoff.begin(), backoff.end()));
    // The sim records only the seven pauses between subscriptions as waits, matching the same
    // back-off.
    EXPECT_EQ(sim.session_watch.waits,
              std::vector<std::chrono::nanoseconds>(backoff.begin(), backoff.end()));
}

// The services' readiness cuts a pause short, but a signal that was there already must not
// turn the retries into a tight loop.
TEST_F(SessionWatchTest, ReadinessShortensThePauseUnlessItWasThereAlready) {
    struct Case {
        const char* name;
        ReadyWait wait;
        std::chrono::nanoseconds signal_after;
        std::chrono::nanoseconds pause;  // between the two subscription attempts
    };
    // A signal at 300 ms or at 50 ms ends the pause then. At 49 ms the signal counts as already
    // there, so the full 1 s pause follows it, giving 1.049 s. A timeout or nothing to wait on
    // gives exactly 1 s.
    for (const Case& c : {Case{"signalled later", ReadyWait::signalled, 300ms, 300ms},
                          Case{"signalled at 50 ms", ReadyWait::signalled, 50ms, 50ms},
                          Case{"signalled at once", ReadyWait::signalled, 49ms, 49ms + 1s},
                          Case{"timed out", ReadyWait::timed_out, 0ms, 1s},
                          Case{"nothing to wait on", ReadyWait::unavailable, 0ms, 1s}}) {
        SCOPED_TRACE(c.name);
        // A fresh sim and context per case, so clocks and scripted results don't carry over; only
        // the fixture's pool is shared.
        sim::SimPlatform fresh;
        ShellContext local{fresh.platform(), {}, {}, pool, false, {}};
        // One failed subscription, so exactly one pause comes before the second attempt succeeds.
        fresh.session_watch.subscribe_results.push_back(fail("no service"));
        fresh.session_watch.ready_results.push_back(c.wait);
        fresh.session_watch.signal_after = c.signal_after;
        std::vector<MonoTime> subscribes;
        fresh.session_watch.spy = [&](std::string_view call) {
            if (call == "subscribe") subscribes.push_back(fresh.clock.monotonic());
        };
        std::ostringstream lines;
        run_session_watch(local, lines);
        ASSERT_EQ(subscribes.size(), 2u);
        EXPECT_EQ(subscribes[1] - subscribes[0], c.pause);
        // Each case asks for a single 1 s wait, so a loop driven by an early signal would show up
        // here as extra waits.
        EXPECT_EQ(fresh.session_watch.waits, (std::vector<std::chrono::nanoseconds>{1s}));
    }
}

}  // namespace
}  // namespace vt
