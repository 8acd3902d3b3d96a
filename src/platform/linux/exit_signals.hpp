// Linux adapter: the signals that ask a program to end, SIGTERM (`kill`, log-out,
// `systemctl --user stop`), SIGHUP (the session or terminal going away) and SIGINT
// (Ctrl-C), taken so that the program ends the way its Quit does: the first one is handed
// to the GLib main loop, once; a second one, of any of the three, ends the process at once,
// as the signal would have without a handler.
#pragma once

#include <functional>

#include "core/result.hpp"

namespace vt {

// Takes the three signals for this process. Call first thing in main, before any thread
// starts: a signal that comes later, even before the main loop runs, is kept for watch().
// Processes forked from this one (and not yet exec'd) keep the default action.
[[nodiscard]] Status install_exit_signals();

// Calls `on_signal` with the signal's number on the default main context, once, for the
// first signal since install_exit_signals() (also one that came before this call).
void watch_exit_signals(std::function<void(int signal)> on_signal);

// The first signal received so far; 0 for none.
int first_exit_signal();

}  // namespace vt
