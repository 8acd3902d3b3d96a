// App: the talk-timing record and the talk events the page receives as 'qx:ptt' — the
// hold/toggle decision for key presses, ending a talk, and the watchdog that stops a talk
// held too long. Events are sent only after the section's lock is released.
#pragma once

#include <chrono>

#include "core/clock.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::chrono::seconds talk_watchdog_limit{125};
inline constexpr std::chrono::milliseconds talk_watchdog_period{500};

// One call per press (released = false) and per release of the talk key.
void talk_event(ShellContext& cx, bool released, MonoTime now);

// Clears a talk in progress and, if there was one, sends "cancel". Returns whether a talk
// was in progress.
bool end_talk(ShellContext& cx);

// One watchdog round: ends a talk whose start is talk_watchdog_limit old or older with
// "stop". Returns whether it ended one.
bool talk_watchdog_tick(ShellContext& cx, MonoTime now);

}  // namespace vt
