// App: the offline probe — the background thread that keeps the main window on the
// built-in page until the web application's host accepts a TCP connection, marks the
// tray offline meanwhile, tells the page when it will try again and backs off from 5 s
// to 60 s. Written as small steps (one attempt, one wait) so tests drive it without
// sleeping; run_offline_probe is the thin loop around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "core/url.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr int offline_first_delay_s = 5;
inline constexpr int offline_delay_cap_s = 60;
inline constexpr std::chrono::milliseconds offline_connect_timeout{3000};

// Private to the probe thread.
struct ProbeState {
    std::string host;  // as the resolver takes it: an IPv6 literal without its brackets
    std::uint16_t port = 443;
    int delay_s = offline_first_delay_s;  // never decreases
    bool was_offline = false;
};

// Host and port of the web application's address: its explicit port, else its scheme's
// default (443 for https).
ProbeState probe_target(const Url& app);
// The same for app_url; fails only when the configured origin is unusable.
[[nodiscard]] Result<ProbeState> probe_target();

// "window.qxOffline && window.qxOffline(" delay ");"
std::string offline_hook_script(int delay_s);

// Navigates the chat heads window to heads_url, so a heads page that failed to load is
// loaded again; errors are ignored. The chat heads visibility rules use it too.
void reload_heads_page(WebviewShell& webview);

// The probe's tray refresh. The tray module builds on this one, so the shell hands its
// refresh_tray in rather than this module naming it.
using RefreshTray = std::function<void()>;

// One connection attempt and what follows it. Failure: the tray shows offline and the
// main window's page hears the current delay through the offline hook. Success: the main
// window goes to app_url, the heads page is reloaded if the probe ever failed, and an
// offline tray returns to checking. Returns true on success: the probe has ended.
bool offline_probe_attempt(ShellContext& cx, ProbeState& state, const RefreshTray& refresh);

enum class RetryWait { signalled, timed_out };

// Waits until the retry-now flag is raised or `delay` has passed on the monotonic clock
// (spurious wake-ups wait out the rest), then clears the flag.
RetryWait wait_for_retry(RetrySignal& signal, std::chrono::milliseconds delay);

// What a finished wait does to the state: one that ran out doubles the delay (capped at
// 60 s); a raised flag keeps it. Either way the probe has now been offline.
void after_retry_wait(ProbeState& state, RetryWait how);

// The wait the thread uses; tests hand in one that answers at once.
using RetryWaiter = std::function<RetryWait(RetrySignal&, std::chrono::milliseconds)>;

// The thread body: attempts and waits until an attempt succeeds, then returns.
void run_offline_probe(ShellContext& cx, const RefreshTray& refresh,
                       const RetryWaiter& wait = wait_for_retry);

// Starts the "offline-probe" thread with a fresh state (first wait 5 s) unless one is
// running; the thread marks itself ended when it has brought the window online.
[[nodiscard]] Status start_offline_probe(ShellContext& cx, RefreshTray refresh);

// A load of the web application in the main window could not reach its server, after the
// probe had brought the window there: the window goes back to the built-in page, whose load
// starts the probe again, first waiting as after a failed attempt so that a server that
// takes connections but fails every load is not asked again and again. True when `url` is
// the web application's (other pages keep the engine's error page).
bool on_web_application_unreachable(ShellContext& cx, std::string_view url);

// A built-in page finished loading in the main window. A waiting probe tries at once. Once
// the probe has ended, the window had reached the web application and something (the page,
// the history) brought it back to "Connecting…": the probe starts again and takes the
// window back to the web application as soon as it can be reached.
void on_builtin_page_loaded(ShellContext& cx);

}  // namespace vt
