#include "platform/linux/linux_session_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/page_events.hpp"
#include "app/windows.hpp"
#include "config/settings.hpp"
#include "core/worker_pool.hpp"
#include "platform/linux/linux_threads.hpp"
#include "platform/sim/sim_platform.hpp"
#include "presence/session_watch.hpp"
#include "support/fake_session_services.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Runs posted work on the test thread's main context, as the GTK main loop would, and
// notes for each piece of work whether the inhibitor was still held when it ran.
class ContextHost final : public Host {
public:
    explicit ContextHost(testing::FakeLogind* logind) : logind_(logind) {}
    void post_to_main(std::function<void()> fn) override {
        if (drop_work) return;
        auto* work = new std::pair<ContextHost*, std::function<void()>>(this, std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                std::unique_ptr<std::pair<ContextHost*, std::function<void()>>> held(
                    static_cast<std::pair<ContextHost*, std::function<void()>>*>(data));
                ContextHost* self = held->first;
                {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    self->held_when_run_.push_back(self->logind_->inhibitor_held(0));
                }
                held->second();
                return G_SOURCE_REMOVE;
            },
            work, nullptr);
    }
    std::vector<bool> held_when_run() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_when_run_;
    }
    // The main thread is stuck: posted work never runs.
    std::atomic<bool> drop_work{false};

private:
    testing::FakeLogind* logind_;
    std::mutex mutex_;
    std::vector<bool> held_when_run_;
};

const char* name_of(SessionChange change) {
    switch (change) {
        case SessionChange::lock:
            return "lock";
        case SessionChange::unlock:
            return "unlock";
        case SessionChange::sleep:
            return "sleep";
        case SessionChange::resume:
            return "resume";
    }
    return "?";
}

// Two private buses play the system and the session bus, with logind and a screen saver
// on them; the adapter runs on a thread of its own, as in the shell.
struct SessionWatchOverBuses : ::testing::Test {
    testing::PrivateBus system_bus;
    testing::PrivateBus session_bus;
    std::unique_ptr<testing::FakeLogind> logind;
    std::unique_ptr<testing::FakeScreenSaver> saver;
    std::unique_ptr<ContextHost> host;
    std::unique_ptr<LinuxSessionWatch> watch;
    std::thread watcher;
    std::atomic<bool> running{false};
    std::mutex mutex;
    std::vector<std::string> changes;
    std::vector<bool> held_at_sleep;

    void SetUp() override {
        if (!system_bus.error().empty()) GTEST_SKIP() << system_bus.error();
        ASSERT_TRUE(session_bus.error().empty()) << session_bus.error();
        saver = std::make_unique<testing::FakeScreenSaver>(session_bus.address());
        ASSERT_TRUE(saver->error().empty()) << saver->error();
    }

    // session_id empty: none given, as for a program a desktop started outside any session.
    void start(std::chrono::milliseconds sleep_hold = 1000ms,
               std::string session_id = testing::fake_session_id,
               testing::FakeLogindOptions logind_options = {}) {
        logind = std::make_unique<testing::FakeLogind>(system_bus.address(), logind_options);
        ASSERT_TRUE(logind->error().empty()) << logind->error();
        host = std::make_unique<ContextHost>(logind.get());
        LinuxSessionWatchOptions options;
        options.system_bus = system_bus.address();
        options.session_bus = session_bus.address();
        options.session_id = session_id;
        options.main = host.get();
        options.sleep_hold = sleep_hold;
        options.application_name = "Vellumtide Talk";
        watch = std::make_unique<LinuxSessionWatch>(options);
        std::atomic<bool> subscribed_ok{false};
        running = false;
        watcher = std::thread([this, &subscribed_ok] {
            if (!watch->open()) return;
            if (!watch->subscribe()) {
                running = true;  // let the test go on and fail below
                return;
            }
            subscribed_ok = true;
            running = true;
            watch->run([this](SessionChange change) {
                std::lock_guard<std::mutex> held(mutex);
                changes.emplace_back(name_of(change));
                if (change == SessionChange::sleep)
                    held_at_sleep.push_back(logind->inhibitor_held(0));
            });
        });
        ASSERT_TRUE(wait_until([&] { return running.load(); }));
        ASSERT_TRUE(subscribed_ok.load());
    }

    // Ends the watch and forgets what it reported, so that another can start.
    void finish() {
        if (watch) watch->stop();
        if (watcher.joinable()) watcher.join();
        watch.reset();
        testing::drain_main_context();
        host.reset();
        logind.reset();
        std::lock_guard<std::mutex> held(mutex);
        changes.clear();
        held_at_sleep.clear();
    }

    void TearDown() override { finish(); }

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> held(mutex);
        return changes;
    }
    // Waits until the adapter has reported n changes, and returns them.
    std::vector<std::string> seen_after(std::size_t n) {
        EXPECT_TRUE(wait_until([&] { return seen().size() >= n; }, 10s));
        return seen();
    }
};

using Changes = std::vector<std::string>;

TEST_F(SessionWatchOverBuses, LockNewsFromEverySourceArrivesOnceEachAndInOrder) {
    // The two buses keep no order between them, so each step on one bus is waited for
    // before the next starts on the other.
    start();
    logind->lock();
    EXPECT_EQ(seen_after(1), (Changes{"lock"}));
    // The locker then sets the session's hint: the same lock, not a second one.
    logind->locked_hint(true);
    logind->unlock();
    EXPECT_EQ(seen_after(2), (Changes{"lock", "unlock"}));
    // A locker that only sets the hint.
    logind->locked_hint(true);
    logind->locked_hint(false);
    EXPECT_EQ(seen_after(4), (Changes{"lock", "unlock", "lock", "unlock"}));
    // One that only goes through the screen saver.
    saver->active_changed(true);
    saver->active_changed(false);
    EXPECT_EQ(seen_after(6), (Changes{"lock", "unlock", "lock", "unlock", "lock", "unlock"}));
    // A fast user switch away and back.
    logind->active(false);
    logind->active(true);
    EXPECT_EQ(seen_after(8),
              (Changes{"lock", "unlock", "lock", "unlock", "lock", "unlock", "lock", "unlock"}));
    // Another user's session locking is none of this shell's business: the next news is
    // the sleep sent after it on the same bus.
    logind->lock(testing::other_session_path);
    logind->locked_hint(true, testing::other_session_path);
    logind->active(false, testing::other_session_path);
    logind->prepare_for_sleep(true);
    EXPECT_EQ(seen_after(9), (Changes{"lock", "unlock", "lock", "unlock", "lock", "unlock", "lock",
                                      "unlock", "sleep"}));
}

// logind waits for the delay inhibitor before the computer sleeps: the shell must have told
// its pages — the handler has returned and the main thread has run what it queued — before
// it lets go, and must hold sleep back again after waking.
TEST_F(SessionWatchOverBuses, SleepIsDeliveredBeforeTheDelayInhibitorIsReleased) {
    start();
    ASSERT_EQ(logind->inhibit_calls(), (std::vector<std::string>{"sleep Vellumtide Talk delay"}));
    ASSERT_TRUE(logind->inhibitor_held(0));

    logind->prepare_for_sleep(true);
    EXPECT_EQ(seen_after(1), (Changes{"sleep"}));
    EXPECT_TRUE(wait_until([&] { return !logind->inhibitor_held(0); }, 10s));
    {
        std::lock_guard<std::mutex> held(mutex);
        EXPECT_EQ(held_at_sleep, (std::vector<bool>{true}));
    }
    EXPECT_EQ(host->held_when_run(), (std::vector<bool>{true}));

    logind->prepare_for_sleep(false);
    EXPECT_EQ(seen_after(2), (Changes{"sleep", "resume"}));
    EXPECT_TRUE(wait_until([&] { return logind->inhibitors() == 2; }, 10s));
    EXPECT_TRUE(logind->inhibitor_held(1));
}

// A main thread that never gets to the shell's work must not keep the computer awake.
TEST_F(SessionWatchOverBuses, AStuckMainThreadHoldsSleepBackOnlyForTheHoldTime) {
    start(400ms);
    host->drop_work = true;
    auto asked = std::chrono::steady_clock::now();
    logind->prepare_for_sleep(true);
    EXPECT_EQ(seen_after(1), (Changes{"sleep"}));
    EXPECT_TRUE(logind->inhibitor_held(0));
    EXPECT_TRUE(wait_until([&] { return !logind->inhibitor_held(0); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 400ms);
}

// GNOME and Plasma start programs in systemd user scopes: no session id in the environment
// and none for the process. The watch then takes the user's display session, from logind's
// "auto" or, where logind does not know that name, from the user object; it holds sleep
// back and hears that session's lock, switch and sleep. A user with no display session
// still has the screen saver.
TEST_F(SessionWatchOverBuses, OutsideAnySessionTheUsersDisplaySessionIsWatched) {
    std::optional<std::string> saved_id;
    if (const char* id = std::getenv("XDG_SESSION_ID")) saved_id = id;
    unsetenv("XDG_SESSION_ID");
    struct Case {
        const char* what;
        testing::FakeLogindOptions logind;
        std::vector<std::string> lookups;
        bool found;
    };
    const std::vector<Case> cases{
        {"logind resolves auto",
         {.caller_in_session = false, .knows_auto = true, .display_session = true},
         {"GetSessionByPID", "GetSession auto"},
         true},
        {"an older logind: the user's Display",
         {.caller_in_session = false, .knows_auto = false, .display_session = true},
         {"GetSessionByPID", "GetSession auto", "GetUser", "Display"},
         true},
        {"no display session: the screen saver alone",
         {.caller_in_session = false, .knows_auto = false, .display_session = false},
         {"GetSessionByPID", "GetSession auto", "GetUser", "Display"},
         false},
    };
    for (const auto& [what, options, lookups, found] : cases) {
        SCOPED_TRACE(what);
        start(1000ms, "", options);
        if (HasFatalFailure()) break;
        // In that order; logind's name appearing may send the watch looking once more.
        auto asked = logind->lookups();
        ASSERT_GE(asked.size(), lookups.size());
        EXPECT_EQ(std::vector<std::string>(
                      asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(lookups.size())),
                  lookups);
        if (found) {
            EXPECT_EQ(logind->inhibit_calls(),
                      (std::vector<std::string>{"sleep Vellumtide Talk delay"}));
            EXPECT_TRUE(logind->inhibitor_held(0));
            logind->lock();
            logind->unlock();
            // A fast user switch away and back.
            logind->active(false);
            logind->active(true);
            logind->prepare_for_sleep(true);
            EXPECT_EQ(seen_after(5), (Changes{"lock", "unlock", "lock", "unlock", "sleep"}));
            EXPECT_TRUE(wait_until([&] { return !logind->inhibitor_held(0); }, 10s));
            std::lock_guard<std::mutex> held(mutex);
            EXPECT_EQ(held_at_sleep, (std::vector<bool>{true}));
        } else {
            EXPECT_TRUE(logind->inhibit_calls().empty());
            saver->active_changed(true);
            EXPECT_EQ(seen_after(1), (Changes{"lock"}));
        }
        finish();
    }
    if (saved_id) setenv("XDG_SESSION_ID", saved_id->c_str(), 1);
}

// The whole watch, as the shell runs it, on a machine whose logind comes up late: the
// status reads "retrying" with the attempt's line until logind appears, then "running",
// and a lock reaches the main page.
TEST(SessionWatchStartUp, RetriesUntilLogindAppearsThenTellsThePage) {
    testing::PrivateBus system_bus;
    if (!system_bus.error().empty()) GTEST_SKIP() << system_bus.error();
    testing::PrivateBus session_bus;
    ASSERT_TRUE(session_bus.error().empty()) << session_bus.error();
    // The system bus is found the way GIO finds it in the shell.
    ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str(), 1), 0);

    LinuxSessionWatchOptions options;
    options.session_bus = session_bus.address();
    options.session_id = testing::fake_session_id;
    LinuxSessionWatch adapter(options);
    LinuxThreads threads;
    SystemClock clock;
    sim::SimPlatform sim;
    Platform real = sim.platform({.clock = &clock, .threads = &threads, .session_watch = &adapter});
    WorkerPool pool(1);
    ShellContext cx{real, {}, {}, pool, false, {}};
    ASSERT_TRUE(sim.webview.create_window(main_window_spec(false), main_window_handlers(cx)));
    ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, std::string(config::web_origin) + "/app"));

    std::ostringstream lines;
    std::thread watcher([&] { run_session_watch(cx, lines); });
    EXPECT_TRUE(
        wait_until([&] { return cx.records.lock_watch.load() == LockWatchStatus::retrying; }));

    // Well into the first one-second pause, and past the first moments, in which a signal
    // would count as one that was there already.
    std::this_thread::sleep_for(200ms);
    auto appeared = std::chrono::steady_clock::now();
    auto logind = std::make_unique<testing::FakeLogind>(system_bus.address());
    ASSERT_TRUE(logind->error().empty()) << logind->error();
    EXPECT_TRUE(
        wait_until([&] { return cx.records.lock_watch.load() == LockWatchStatus::running; }));
    // The watch recovered when logind's name appeared, not at the end of the pause.
    EXPECT_LT(std::chrono::steady_clock::now() - appeared, 700ms);

    logind->lock();
    auto main_got_lock = [&] {
        auto main = sim.webview.window(WindowLabel::main);
        return main && !main->scripts.empty() &&
               main->scripts.back() == session_script(SessionAction::lock);
    };
    EXPECT_TRUE(wait_until(main_got_lock, 10s));

    adapter.stop();
    watcher.join();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(cx.records.lock_watch.load(), LockWatchStatus::stopped);
    std::string text = lines.str();
    EXPECT_EQ(
        text.rfind("[session] lock notifications not available yet (attempt 1); open mic stays "
                   "off until they are\n",
                   0),
        0u)
        << text;
    EXPECT_NE(text.find("[session] the lock/sleep watch stopped; open mic is refused until the "
                        "app restarts\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vt
