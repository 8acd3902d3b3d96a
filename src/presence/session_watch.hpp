// Presence: the lock and sleep watch. Its thread opens the session watch, subscribes with
// back-off while the services are missing (the lock-watch status says "retrying" and the
// diagnostic stream says why open mic stays off), then runs the watch's loop; a lock or a
// sleep cancels a talk, tells both pages and clears the tray's recording state.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "platform/session_watch.hpp"
#include "state/shell_context.hpp"

namespace vt {

// The pause after failed attempt a (counted from 0): 1, 2, 4, 8, 16, then always 30 s.
std::chrono::seconds session_retry_delay(std::uint32_t attempt);

// A wait for readiness that ends sooner than this found the services ready already, so it
// gave no pause and the back-off is slept in full.
inline constexpr std::chrono::milliseconds session_ready_at_once{50};

inline constexpr std::string_view session_window_failed_line =
    "[session] could not create the lock/sleep window; retrying";
inline constexpr std::string_view session_watch_stopped_line =
    "[session] the lock/sleep watch stopped; open mic is refused until the app restarts";
// The line for failed subscription attempt number `attempt` (counted from 1).
std::string session_subscribe_failed_line(std::uint64_t attempt);

// What a change does; lock and sleep end a talk, send 'qx:session' to main then heads and
// clear the recording flag; unlock and resume do nothing. Takes no lock across a port call.
void on_session_change(ShellContext& cx, SessionChange change);

// The watch thread's body: open (retrying), subscribe (retrying), status running, the
// loop, then status stopped for the rest of the run. Pauses through the Threads port and
// writes its lines to `diagnostics`.
void run_session_watch(ShellContext& cx, std::ostream& diagnostics);

}  // namespace vt
