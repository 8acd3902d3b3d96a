/*
 * Runs the lock and sleep watch thread. It first retries opening, then subscribing, with a
 * back-off capped at 30 s, storing the retrying status and writing a line for each failure. It
 * then runs the watch loop until the loop returns and stores the stopped status. on_session_change
 * turns each lock or sleep into an ended talk, a page event and a cleared recording flag.
 */
#include "presence/session_watch.hpp"

#include <algorithm>
#include <limits>

#include "app/page_events.hpp"
#include "app/talk.hpp"
#include "tray/tray_state.hpp"

namespace vt {

namespace {

// Caps the shift at 1<<5 = 32 s, which the 30 s limit then cuts to 30.
constexpr std::uint32_t longest_doubling = 5;
constexpr std::chrono::seconds longest_retry_delay{30};

// Saturates, so the back-off never wraps around to 0 and starts over at 1 s.
void add_saturating(std::uint32_t& counter) {
    if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

void write_line(std::ostream& diagnostics, std::string_view line) {
    diagnostics << line << '\n';
    diagnostics.flush();
}

// Waits for the services to signal readiness, at most `delay`; when there is nothing to
// wait on, or the signal was already there, the whole delay is slept instead so that a
// failing subscription is never retried in a tight loop.
void pause_for_readiness(ShellContext& cx, std::chrono::seconds delay) {
    MonoTime started = cx.platform.clock.monotonic();
    ReadyWait waited = cx.platform.session_watch.wait_until_ready(delay);
    bool signalled_at_once = waited == ReadyWait::signalled &&
                             cx.platform.clock.monotonic() - started < session_ready_at_once;
    // For example, a 4 s delay whose signal arrives within 10 ms still sleeps the whole 4 s.
    if (waited == ReadyWait::unavailable || signalled_at_once) cx.platform.threads.sleep_for(delay);
}

}  // namespace

std::chrono::seconds session_retry_delay(std::uint32_t attempt) {
    // Attempt 3 gives 1<<3 = 8 s; attempt 7 is capped at 5, giving 32 s, and then 30 s.
    auto doubled = std::chrono::seconds(std::int64_t{1} << std::min(attempt, longest_doubling));
    return std::min(doubled, longest_retry_delay);
}

std::string session_subscribe_failed_line(std::uint64_t attempt) {
    return "[session] lock notifications not available yet (attempt " + std::to_string(attempt) +
           "); open mic stays off until they are";
}

void on_session_change(ShellContext& cx, SessionChange change) {
    if (change == SessionChange::unlock || change == SessionChange::resume) {
        // The page decides by itself when to carry on.
        return;
    }
    // Any change other than unlock and resume is treated as sleep unless it is a lock.
    SessionAction action =
        change == SessionChange::lock ? SessionAction::lock : SessionAction::sleep;
    (void)end_talk(cx);
    deliver_session_event(cx.platform.webview, action);
    cx.state.tray.with([](TraySection& t) { t.recording = false; });
    refresh_tray(cx);
}

void run_session_watch(ShellContext& cx, std::ostream& diagnostics) {
    SessionWatch& watch = cx.platform.session_watch;

    std::uint32_t open_attempt = 0;
    while (!watch.open()) {
        cx.records.lock_watch.store(LockWatchStatus::retrying);
        write_line(diagnostics, session_window_failed_line);
        cx.platform.threads.sleep_for(session_retry_delay(open_attempt));
        add_saturating(open_attempt);
    }

    std::uint32_t subscribe_attempt = 0;
    while (!watch.subscribe()) {
        cx.records.lock_watch.store(LockWatchStatus::retrying);
        write_line(diagnostics,
                   session_subscribe_failed_line(std::uint64_t{subscribe_attempt} + 1));
        pause_for_readiness(cx, session_retry_delay(subscribe_attempt));
        add_saturating(subscribe_attempt);
    }

    cx.records.lock_watch.store(LockWatchStatus::running);
    // Blocks this thread until the watch loop returns.
    watch.run([&cx](SessionChange change) { on_session_change(cx, change); });

    cx.records.lock_watch.store(LockWatchStatus::stopped);
    write_line(diagnostics, session_watch_stopped_line);
}

}  // namespace vt
