// Heads: when the overlay shows. Four times a second a tick on the main thread samples the
// foreground window, tests for a full-screen application, keeps the overlay at its place on
// the main window's monitor, reloads a heads page that is not where it should be (backing
// off from 5 s to 300 s), lets the main-window-in-front sample settle for 400 ms and then
// shows or hides the overlay, telling the heads page with 'qx:heads'. Also the focus the
// heads page borrows (heads_focus) and the conversation it opens in main (heads_open_app).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "platform/heads_desktop.hpp"
#include "platform/webview.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::chrono::milliseconds heads_tick_period{250};
inline constexpr std::chrono::milliseconds heads_settling_time{400};
inline constexpr std::chrono::milliseconds heads_first_reload_backoff{5000};
inline constexpr std::chrono::milliseconds heads_largest_reload_backoff{300'000};

// The path equals the prefix or continues it after a "/": "/app/c/1" is under "/app",
// "/apps" is not.
bool is_under(std::string_view path, std::string_view prefix);

// Whether `foreground` (0: none) is a full-screen application: the desktop says the user is
// busy, runs a full-screen game or presents, or the window exactly covers its monitor and is
// not the desktop's own background or taskbar.
bool full_screen_test(HeadsDesktop& desktop, std::uintptr_t foreground);

void heads_visibility_tick(ShellContext& cx, MonoTime now);

// The thread body: sleeps a tick period and posts a tick, until posting fails.
void run_heads_visibility(ShellContext& cx);

// Ends the overlay's borrowed focus; with restore, hands the focus back to the window that
// had it when it is still there and the overlay still holds it.
void release_heads_focus(ShellContext& cx, bool restore);

[[nodiscard]] Status heads_focus(ShellContext& cx, WindowLabel caller, bool on);
[[nodiscard]] Status heads_open_app(ShellContext& cx, WindowLabel caller,
                                    std::string_view channel_id);

}  // namespace vt
