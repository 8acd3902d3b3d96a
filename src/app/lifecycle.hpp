// App: the shell's lifecycle rules — closing main only hides it (minimises it where the
// desktop shows no tray icon to come back through), the overlay cannot be closed, the main
// window comes back through show_main_window, and the process ends only through quit (or
// an update hand-over). Exit actions run when the event loop ends.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "state/shell_context.hpp"

namespace vt {

// True when some argument is exactly "--autostarted".
bool is_autostarted(std::span<const std::string_view> args);

// Show, un-minimise, focus — each failure ignored; nothing when main does not exist.
void show_main_window(ShellContext& cx);

// The window-event policy: returns whether the window may close.
bool on_window_event(ShellContext& cx, WindowLabel label, WindowEvent event);

// How long a tray host (the desktop's notification area) has after start-up to show the
// tray icon; a panel that starts with the session takes a moment.
inline constexpr std::chrono::seconds tray_host_grace{5};

// Once the grace has passed: with no tray host to come back through, a main window that is
// not shown (started with --autostarted) is shown, so that the shell is never out of reach.
void show_main_window_without_tray_host(ShellContext& cx);

// The thread body for an --autostarted start: waits out the grace, then the check above.
void run_tray_host_check(ShellContext& cx);

// A second launch handed over to this instance.
void on_second_launch(ShellContext& cx);

// The tray's Quit: cancel a talk in progress, then exit with status 0.
void quit(ShellContext& cx);

}  // namespace vt
