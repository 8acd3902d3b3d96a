/*
 * Turns the shared tray section into what the shell shows. displayed_view derives a TrayView under
 * the tray lock, and status_text, tray_tooltip, window_title and tray_menu render that view into
 * strings and menu items. set_tray_state is the page's entry point: it checks the status word,
 * stores the status and a clamped unread count, and starts a countdown thread for a fresh
 * going-live, which calls going_live_countdown_tick until another state replaces it. refresh_tray
 * pushes the image, tooltip, menu and window title in one pass, and create_tray_icon builds the
 * same from the current view while wiring the handlers that turn clicks and the pause key into
 * page events.
 */
#include "tray/tray_state.hpp"

#include <algorithm>
#include <string>

#include "app/lifecycle.hpp"
#include "config/settings.hpp"
#include "tray/tray_icon.hpp"

namespace vt {

namespace {

// Joins every part of tooltips, window titles and the version item: a middle dot with one space on
// each side.
constexpr std::string_view separator = " \u00B7 ";

// Maps the page's status words to stored statuses, and the paused pair's words differ from their
// enum names. "recording" is never accepted here because displayed_view derives it only from the
// recorder flag, and any unknown word gives nullopt.
std::optional<DisplayedStatus> stored_status_from_text(std::string_view text) {
    if (text == "checking") return DisplayedStatus::checking;
    if (text == "live") return DisplayedStatus::live;
    if (text == "paused_manual") return DisplayedStatus::paused_by_you;
    if (text == "paused_auto") return DisplayedStatus::paused_on_call;
    if (text == "offline") return DisplayedStatus::offline;
    if (text == "going_live") return DisplayedStatus::going_live;
    return std::nullopt;
}

// Copies the fixed 32 x 32 RGBA array into the platform's pixel buffer, byte for byte.
TrayPixels to_pixels(const TrayImage& image) {
    TrayPixels pixels;
    pixels.rgba.assign(image.begin(), image.end());
    return pixels;
}

// Reads three other sections in turn, each under its own lock, so the facts are not one atomic
// snapshot. The pause text counts as taken only when it appears exactly in the taken list, and the
// update fields keep their defaults when nothing is staged.
MenuFacts gather_menu_facts(ShellContext& cx) {
    MenuFacts facts;
    cx.state.hotkeys.with([&](HotkeysSection& h) {
        facts.pause = h.pause;
        facts.pause_taken = std::find(h.taken.begin(), h.taken.end(), h.pause) != h.taken.end();
    });
    cx.state.staged_update.with([&](StagedUpdateSection& s) {
        if (!s.staged) return;
        facts.staged_version = s.staged->version;
        facts.staged_security = s.staged->security;
        facts.staged_not_installed = s.not_installed;
    });
    facts.ring = std::string(to_string(cx.state.ring.with([](RingSection& r) { return r.ring; })));
    facts.app_version = std::string(config::build_version());
    return facts;
}

// The clock is read before the tray lock is taken, so the lock covers only the copy and the
// countdown arithmetic.
TrayView current_view(ShellContext& cx) {
    auto now = cx.platform.clock.monotonic();
    return cx.state.tray.with([&](TraySection& t) { return displayed_view(t, now); });
}

}  // namespace

TrayView displayed_view(const TraySection& tray, MonoTime now) {
    TrayView view;
    view.unread = tray.unread;
    // The recorder flag outranks every page status, so the countdown branch below is skipped while
    // recording.
    view.status = tray.recording ? DisplayedStatus::recording : tray.status;
    view.going_live_seconds = tray.seconds_left;
    if (view.status == DisplayedStatus::going_live && tray.countdown_start) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *tray.countdown_start)
                .count();
        // A start later than `now` counts as no time elapsed instead of lengthening the span.
        elapsed = std::max<std::int64_t>(elapsed, 0);
        std::int64_t span = going_live_span.count();
        std::int64_t remaining = elapsed <= span ? span - elapsed : 0;
        // Rounds the remaining milliseconds up to whole seconds and clamps the result to 1..5, so
        // the text never reads 0s. With the 5000 ms span, 1200 ms elapsed leaves 3800 and gives 4,
        // 4999 ms leaves 1 and gives 1, and 7000 ms leaves 0, which is still shown as 1.
        std::int64_t n = (remaining + 999) / 1000;
        view.going_live_seconds = static_cast<int>(std::clamp<std::int64_t>(n, 1, 5));
    }
    return view;
}

std::string status_text(const TrayView& view) {
    switch (view.status) {
        case DisplayedStatus::checking:
            return "Checking your status\u2026";
        case DisplayedStatus::live:
            return "Live";
        case DisplayedStatus::paused_by_you:
            return "Paused by you";
        case DisplayedStatus::paused_on_call:
            return "Paused (on a call)";
        case DisplayedStatus::offline:
            return "Offline, live is off";
        case DisplayedStatus::recording:
            return "Recording";
        case DisplayedStatus::going_live:
            return "Going live in " + std::to_string(view.going_live_seconds) + "s";
    }
    // The switch covers every enumerator, so this empty return is reached only by a value outside
    // them.
    return "";
}

// Going live at 3s with 2 unread gives the product name, "Going live in 3s", "right-click to
// cancel" and "2 unheard", each joined by the separator.
std::string tray_tooltip(const TrayView& view) {
    std::string tip(config::product_name);
    tip += separator;
    tip += status_text(view);
    if (view.status == DisplayedStatus::going_live) {
        tip += separator;
        tip += "right-click to cancel";
    }
    if (view.unread != 0) {
        tip += separator;
        tip += std::to_string(view.unread);
        tip += " unheard";
    }
    return tip;
}

// Puts the status first and the product name second, the reverse of the tooltip's order.
std::string window_title(const TrayView& view) {
    return status_text(view) + std::string(separator) + std::string(config::product_name);
}

TrayMenu tray_menu(const TrayView& view, const MenuFacts& facts) {
    auto item = [](std::string id, std::string text, bool enabled) {
        return TrayMenuItem{false, std::move(id), std::move(text), enabled};
    };
    auto separator_item = [] { return TrayMenuItem{true, "", "", false}; };

    // Live, checking and recording keep this default text, and offline keeps it too but disabled.
    std::string toggle_text = "&Pause";
    bool toggle_enabled = true;
    switch (view.status) {
        case DisplayedStatus::checking:
        case DisplayedStatus::live:
        case DisplayedStatus::recording:
            break;
        case DisplayedStatus::paused_by_you:
            toggle_text = "&Go live";
            break;
        case DisplayedStatus::paused_on_call:
            toggle_text = "Talking is off until the call ends";
            toggle_enabled = false;
            break;
        case DisplayedStatus::offline:
            toggle_enabled = false;
            break;
        case DisplayedStatus::going_live:
            toggle_text = "&Cancel going live";
            break;
    }
    // A tab and the shortcut text are appended unless the on-call text is shown or the shortcut is
    // taken, so the disabled offline item still shows the shortcut.
    if (view.status != DisplayedStatus::paused_on_call && !facts.pause_taken)
        toggle_text += "\t" + facts.pause;

    std::string product(config::product_name);
    TrayMenu menu;
    // The items run as the disabled status line, the toggle, Open, the update item only when a
    // version is staged, then the disabled version line and Quit, with separators between the
    // groups.
    menu.push_back(item("status", status_text(view), false));
    menu.push_back(separator_item());
    menu.push_back(item("toggle", toggle_text, toggle_enabled));
    menu.push_back(separator_item());
    menu.push_back(item("open", "&Open " + product, true));
    // The three staged cases exclude each other and are checked in this order, so a copy that
    // cannot install wins over a security update; only the plain case is clickable.
    if (facts.staged_version) {
        if (facts.staged_not_installed)
            menu.push_back(item(
                "update", "Update " + *facts.staged_version + " needs an installed copy", false));
        else if (facts.staged_security)
            menu.push_back(item(
                "update", "Updating to " + *facts.staged_version + " for a security fix", false));
        else
            menu.push_back(
                item("update", "&Restart to update (" + *facts.staged_version + ")", true));
    }
    menu.push_back(separator_item());
    menu.push_back(item(
        "about", "Version " + facts.app_version + std::string(separator) + facts.ring + " ring",
        false));
    menu.push_back(item("quit", "&Quit " + product, true));
    return menu;
}

// When paused by you, the menu asks for go_live_now while the pause key asks for go_live. Both
// blocked pauses give nothing, and every other status, going-live included, gives pause.
std::optional<TrayAction> tray_toggle_action(DisplayedStatus status, ToggleVariant variant) {
    switch (status) {
        case DisplayedStatus::paused_by_you:
            return variant == ToggleVariant::menu ? TrayAction::go_live_now : TrayAction::go_live;
        case DisplayedStatus::paused_on_call:
        case DisplayedStatus::offline:
            return std::nullopt;
        default:
            return TrayAction::pause;
    }
}

Status set_tray_state(ShellContext& cx, std::string_view status, std::uint32_t unread) {
    // The talking state is refused before the lookup, with its own message.
    if (status == "talking") return fail("use ptt_report for talking");
    auto code = stored_status_from_text(status);
    if (!code) return fail("unknown state");

    auto now = cx.platform.clock.monotonic();
    std::optional<MonoTime> countdown;
    cx.state.tray.with([&](TraySection& t) {
        // Only a going-live without a running countdown stamps a new start and sets `countdown`,
        // which is what starts a thread below.
        if (*code == DisplayedStatus::going_live) {
            // A second "going_live" keeps counting from the first: the page must not be
            // able to hold the countdown at 5s by repeating itself.
            if (t.status != DisplayedStatus::going_live || !t.countdown_start) {
                t.countdown_start = now;
                countdown = now;
            }
        } else {
            // Any other status drops the start, so a running countdown thread stops at its next
            // tick.
            t.countdown_start.reset();
        }
        t.status = *code;
        // The stored seconds reset to 5 on every call; while going live, displayed_view computes
        // the shown seconds from the start time instead.
        t.seconds_left = 5;
        // Counts above unread_limit are stored as 10000.
        t.unread = std::min(unread, unread_limit);
    });

    if (countdown) {
        // The thread keeps its own copy of the start time so that each tick can tell whether its
        // countdown is still current. It captures cx by reference, so the context must outlive the
        // thread, and 20 rounds of 250 ms cover the 5 s span.
        MonoTime started_for = *countdown;
        (void)cx.platform.threads.spawn("going-live-countdown", [&cx, started_for] {
            for (int round = 0; round < countdown_rounds; ++round) {
                cx.platform.threads.sleep_for(countdown_period);
                if (!going_live_countdown_tick(cx, started_for)) return;
            }
        });
    }
    // Refreshes at once, outside the tray lock, so the new status shows before the first tick.
    refresh_tray(cx);
    return ok();
}

bool going_live_countdown_tick(ShellContext& cx, MonoTime started_for) {
    // Ownership is the exact start time, so a restarted countdown or any other status makes older
    // threads stop at their next round.
    bool still_ours = cx.state.tray.with([&](TraySection& t) {
        return t.status == DisplayedStatus::going_live && t.countdown_start &&
               *t.countdown_start == started_for;
    });
    if (!still_ours) return false;
    refresh_tray(cx);
    return true;
}

void refresh_tray(ShellContext& cx) {
    TrayView view = current_view(cx);
    auto& tray = cx.platform.tray;
    // Every platform call's result is discarded. With no icon only the title is updated, and with
    // no main window only the icon is.
    if (tray.has_icon(tray_icon_id)) {
        (void)tray.set_image(tray_icon_id, to_pixels(draw_tray_icon(view.status, view.unread)));
        (void)tray.set_tooltip(tray_icon_id, tray_tooltip(view));
        (void)tray.set_menu(tray_icon_id, tray_menu(view, gather_menu_facts(cx)));
    }
    if (cx.platform.webview.has_window(WindowLabel::main))
        (void)cx.platform.webview.set_title(WindowLabel::main, window_title(view));
}

Status create_tray_icon(ShellContext& cx) {
    TrayView view = current_view(cx);
    TrayIconSpec spec;
    spec.id = std::string(tray_icon_id);
    spec.image = to_pixels(draw_tray_icon(view.status, view.unread));
    spec.tooltip = tray_tooltip(view);
    spec.menu = tray_menu(view, gather_menu_facts(cx));
    TrayHandlers handlers;
    // Both handlers capture cx by reference, so the context must outlive the icon.
    handlers.menu_chosen = [&cx](std::string_view id) { on_tray_menu(cx, id); };
    handlers.icon_event = [&cx](TrayIconEvent event) { on_tray_icon_event(cx, event); };
    return cx.platform.tray.create_icon(spec, std::move(handlers));
}

// Unknown ids and the disabled items' ids do nothing. The toggle computes its action from the
// status at click time, not from the menu as it was built.
void on_tray_menu(ShellContext& cx, std::string_view menu_id) {
    if (menu_id == "open") {
        show_main_window(cx);
    } else if (menu_id == "toggle") {
        auto action = tray_toggle_action(current_view(cx).status, ToggleVariant::menu);
        if (action)
            deliver_event(cx.platform.webview, WindowLabel::main, tray_action_script(*action));
    } else if (menu_id == "update") {
        // The update item runs the install hook only when one is set.
        if (cx.hooks.install_staged_update) cx.hooks.install_staged_update();
    } else if (menu_id == "quit") {
        quit(cx);
    }
}

void on_tray_icon_event(ShellContext& cx, TrayIconEvent event) {
    if (event == TrayIconEvent::left_click_up) show_main_window(cx);
}

// Uses the same mapping as the menu toggle with the pause-key variant, which differs only when
// paused by you.
void on_pause_key(ShellContext& cx) {
    auto action = tray_toggle_action(current_view(cx).status, ToggleVariant::pause_key);
    if (action) deliver_event(cx.platform.webview, WindowLabel::main, tray_action_script(*action));
}

}  // namespace vt
