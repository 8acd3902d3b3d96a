// App: the shell's lifecycle rules — closing main only hides it, the overlay cannot be
// closed, the main window comes back through show_main_window, and the process ends only
// through quit (or an update hand-over). Exit actions run when the event loop ends.
#pragma once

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

// A second launch handed over to this instance.
void on_second_launch(ShellContext& cx);

// The tray's Quit: cancel a talk in progress, then exit with status 0.
void quit(ShellContext& cx);

}  // namespace vt
