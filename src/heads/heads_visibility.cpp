/*
 * Decides each quarter second whether the chat heads overlay shows, and manages the focus the
 * heads page borrows. heads_visibility_tick gathers desktop facts, then updates the heads record
 * once for reloads, health, debouncing and the shown state. After that visit it issues the page
 * reload, the show or hide, and page events. run_heads_visibility posts the tick to the main
 * thread. heads_focus and release_heads_focus pair through the record's focused flag and
 * previous_foreground, and heads_open_app ends that focus before bringing main forward.
 */
#include "heads/heads_visibility.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "app/lifecycle.hpp"
#include "app/offline_probe.hpp"
#include "app/page_events.hpp"
#include "app/web_urls.hpp"
#include "core/ascii.hpp"
#include "core/url.hpp"
#include "core/uuid.hpp"
#include "heads/heads_region.hpp"
#include "heads/heads_window.hpp"

namespace vt {
namespace {

// The desktop's background and taskbars cover a monitor without being applications.
constexpr std::array<std::string_view, 4> desktop_shell_classes{
    "Progman", "WorkerW", "Shell_TrayWnd", "Shell_SecondaryTrayWnd"};

// The window's page is on the web application, under `prefix`; false when the URL cannot
// be read.
bool page_under(WebviewShell& webview, WindowLabel label, std::string_view prefix) {
    // Any failure here, whether an unreadable URL, a parse failure or another origin, counts as
    // not under the prefix.
    auto url = webview.current_url(label);
    if (!url) return false;
    auto parsed = parse_url(*url);
    return parsed && is_web_origin(*parsed) && is_under(parsed->pathname(), prefix);
}

enum class Reload { none, issue };

}  // namespace

bool is_under(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    // Indexing is in range because starts_with guarantees the path is at least as long as the
    // prefix.
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool full_screen_test(HeadsDesktop& desktop, std::uintptr_t foreground) {
    // The desktop's own state wins first, whatever the foreground window is; an unreadable state
    // falls through to the geometry test.
    if (auto state = desktop.user_notification_state()) {
        if (*state == UserNotificationState::busy ||
            *state == UserNotificationState::running_full_screen ||
            *state == UserNotificationState::presentation_mode)
            return true;
    }
    if (foreground == 0) return false;
    auto class_name = desktop.class_name(foreground);
    auto rect = desktop.window_rect(foreground);
    auto monitor = desktop.monitor_of(foreground);
    // An unreadable class name does not rule a window out; only unreadable geometry does.
    if (!rect || !monitor) return false;
    if (class_name && std::find(desktop_shell_classes.begin(), desktop_shell_classes.end(),
                                *class_name) != desktop_shell_classes.end())
        return false;
    // The comparison is exact and against the monitor rectangle, not the work area, so a window
    // that only fills the work area does not count.
    return *rect == monitor->monitor;
}

void heads_visibility_tick(ShellContext& cx, MonoTime now) {
    auto overlay = heads_window_handle(cx);
    if (!overlay) return;
    const NativeHandle heads = *overlay;
    HeadsDesktop& desktop = cx.platform.heads_desktop;
    WebviewShell& webview = cx.platform.webview;

    // 1. What the desktop looks like now.
    const NativeHandle foreground = cx.platform.foreground.current();
    const NativeHandle main = cx.records.main_handle_for_heads.load();
    // With no main handle, main is neither minimized nor in front.
    const bool main_minimized = main != 0 && desktop.is_minimized(main);
    const bool main_in_front =
        main != 0 && !main_minimized && foreground == main && desktop.is_visible(main);
    // The overlay itself in front never counts as a full-screen application.
    const bool full_screen = foreground != heads && full_screen_test(desktop, foreground);

    // 2. Keep the overlay at its frame on the main window's monitor.
    bool moved = false;
    if (!main_minimized) {
        if (auto monitor = desktop.monitor_of(main)) {
            auto frame = cx.records.heads.with([](const HeadsRecord& h) { return h.frame; });
            // A stored frame that no longer fits this work area or scale falls back to the whole
            // work area.
            auto rect = frame_to_rect(frame, monitor->work, current_scale(cx, heads))
                            .value_or(monitor->work);
            auto placed = desktop.window_rect(heads);
            // An unreadable placement leaves the window where it is and moved false.
            if (placed && *placed != rect) {
                (void)desktop.place_topmost(heads, rect);
                moved = true;
            }
        }
    }

    // 3. Is the heads page where it should be, and the main page in the web application?
    const bool main_in_app = page_under(webview, WindowLabel::main, "/app");
    const bool heads_at_home = page_under(webview, WindowLabel::heads, "/app/heads");

    // 4. Reload bookkeeping, the page's health, the settled main-in-front value and what
    //    to show, all in one visit to the record.
    const std::uint64_t loads = cx.records.heads_load_count.load();
    struct Decision {
        Reload reload = Reload::none;
        HeadsShown previous = HeadsShown::unknown;
        bool show = false;
        bool focused = false;
    };
    const Decision decision = cx.records.heads.with([&](HeadsRecord& h) {
        Decision d;
        auto issue = [&] {
            h.reload_pending = true;
            h.load_count_at_reload = loads;
            h.next_reload_at = now + h.reload_backoff;
            d.reload = Reload::issue;
        };
        // A pending reload counts as done once the load count rises past the one recorded when it
        // was issued.
        if (h.reload_pending && loads > h.load_count_at_reload) h.reload_pending = false;
        bool healthy = false;
        // While main is off the web application, healthy stays false and the overlay hides. When
        // main returns, a reload is issued at once and the backoff is reset to 5 s.
        if (!main_in_app) {
            h.main_left_app = true;
        } else if (h.main_left_app) {
            h.main_left_app = false;
            h.reload_backoff = heads_first_reload_backoff;
            issue();
        } else if (heads_at_home && !h.reload_pending) {
            h.next_reload_at.reset();
            h.reload_backoff = heads_first_reload_backoff;
            healthy = true;
        } else if (!h.next_reload_at || now >= *h.next_reload_at) {
            h.reload_backoff = std::min(h.reload_backoff * 2, heads_largest_reload_backoff);
            issue();
        }
        const bool wanted = h.available && h.setting != HeadsSetting::off && healthy;

        // The first tick seeds both values. A change in the raw sample restarts the timer, and the
        // settled value follows only once the sample has held 400 ms. With 250 ms ticks that is
        // the second tick after the change.
        if (!h.raw_since) {
            h.main_in_front_raw = main_in_front;
            h.main_in_front_settled = main_in_front;
            h.raw_since = now;
        } else if (main_in_front != h.main_in_front_raw) {
            h.main_in_front_raw = main_in_front;
            h.raw_since = now;
        } else if (main_in_front != h.main_in_front_settled &&
                   now - *h.raw_since >= heads_settling_time) {
            h.main_in_front_settled = main_in_front;
        }

        // The overlay stays shown while it is itself in front, even over a full-screen window or
        // main.
        d.show = wanted && (foreground == heads || !(full_screen || h.main_in_front_settled));
        // previous starts as unknown, so the first tick always shows or hides explicitly.
        d.previous = std::exchange(h.shown, d.show ? HeadsShown::shown : HeadsShown::hidden);
        d.focused = h.focused;
        return d;
    });

    // The reload is issued after leaving the record, as is every other call to the webview.
    if (decision.reload == Reload::issue) reload_heads_page(webview);

    // 5. Act on a change; a move while shown asks the page for its shapes again.
    if (decision.show && decision.previous != HeadsShown::shown) {
        (void)webview.show(WindowLabel::heads);
        (void)desktop.raise_topmost(heads);
        deliver_event(webview, WindowLabel::heads, heads_script(HeadsAction::shown));
    } else if (!decision.show && decision.previous != HeadsShown::hidden) {
        // Focus is dropped without restoring it, since the overlay is going away.
        if (decision.focused) release_heads_focus(cx, false);
        (void)webview.hide(WindowLabel::heads);
        deliver_event(webview, WindowLabel::heads, heads_script(HeadsAction::hidden));
    } else if (decision.show && moved) {
        deliver_event(webview, WindowLabel::heads, heads_script(HeadsAction::shown));
    }
}

void run_heads_visibility(ShellContext& cx) {
    for (;;) {
        // Sleeps first, so the first tick comes one period after the thread starts. The time is
        // read on the main thread when the tick runs, not when it is posted.
        cx.platform.threads.sleep_for(heads_tick_period);
        const bool posted = cx.platform.host.try_post_to_main(
            [&cx] { heads_visibility_tick(cx, cx.platform.clock.monotonic()); });
        if (!posted) return;
    }
}

void release_heads_focus(ShellContext& cx, bool restore) {
    // The record is cleared even when the overlay no longer exists, so no stale focus survives.
    const NativeHandle previous = cx.records.heads.with([](HeadsRecord& h) {
        h.focused = false;
        return std::exchange(h.previous_foreground, 0);
    });
    auto overlay = heads_window_handle(cx);
    if (!overlay) return;
    (void)cx.platform.webview.set_focusable(WindowLabel::heads, false);
    HeadsDesktop& desktop = cx.platform.heads_desktop;
    // Only while the overlay still holds the focus: a user who clicked elsewhere meanwhile
    // keeps where they went.
    if (restore && previous != 0 && cx.platform.foreground.current() == *overlay &&
        desktop.is_window(previous) && desktop.is_visible(previous))
        (void)desktop.set_foreground_window(previous);
}

Status heads_focus(ShellContext& cx, WindowLabel caller, bool on) {
    if (caller != WindowLabel::heads) return fail("only the chat heads window takes this");
    auto overlay = heads_window_handle(cx);
    if (!overlay) return fail(std::string(heads_off_message));
    if (!on) {
        release_heads_focus(cx, true);
        return ok();
    }
    HeadsDesktop& desktop = cx.platform.heads_desktop;
    // Focus is refused while the overlay is not visible, so a hidden overlay never takes the
    // foreground.
    if (!desktop.is_visible(*overlay)) return fail("Chat heads are hidden right now.");
    const NativeHandle foreground = cx.platform.foreground.current();
    cx.records.heads.with([&](HeadsRecord& h) {
        // A second call keeps the window the first one found in front.
        if (h.focused) return;
        h.focused = true;
        // When the overlay is already in front, 0 is stored, so a later release has nothing to
        // hand back.
        h.previous_foreground = foreground == *overlay ? 0 : foreground;
    });
    (void)cx.platform.webview.set_focusable(WindowLabel::heads, true);
    (void)desktop.set_foreground_window(*overlay);
    return ok();
}

Status heads_open_app(ShellContext& cx, WindowLabel caller, std::string_view channel_id) {
    if (caller != WindowLabel::heads)
        return fail("only the chat heads window opens a conversation this way");
    // The id is checked before any focus or window changes.
    if (!is_uuid_text(channel_id)) return fail("channelId must be a UUID");
    // Focus is not restored, because main is about to take the foreground.
    release_heads_focus(cx, false);

    WebviewShell& webview = cx.platform.webview;
    // Without a main window the call quietly succeeds.
    if (!webview.has_window(WindowLabel::main)) return ok();
    // Resolves against main's current page when it is on the web origin, otherwise against
    // app_url().
    auto base = [&]() -> Result<Url> {
        if (auto current = webview.current_url(WindowLabel::main)) {
            if (auto parsed = parse_url(*current); parsed && is_web_origin(*parsed)) return parsed;
        }
        return app_url();
    }();
    if (base) {
        // The id is lower-cased and resolved as an absolute path against the base. Navigation
        // happens only when the result stays on the web origin; main is still shown either way.
        auto link = parse_url("/app/c/" + ascii_lower(channel_id), &*base);
        if (link && is_web_origin(*link)) (void)webview.navigate(WindowLabel::main, link->href());
    }
    (void)webview.show(WindowLabel::main);
    (void)webview.unminimize(WindowLabel::main);
    // The foreground is handed to main only when its handle is known.
    if (NativeHandle main = cx.records.main_handle_for_heads.load(); main != 0)
        (void)cx.platform.heads_desktop.set_foreground_window(main);
    return ok();
}

}  // namespace vt
