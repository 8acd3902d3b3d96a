/*
 * Builds and tears down the chat heads overlay window and answers the page's questions about it.
 * heads_setup reads the stored switch, probes capture exclusion with a throwaway window and puts
 * both in the shared heads record; create_heads_window, apply_heads_setting and heads_info then go
 * by that record. Creation runs in a fixed order: a hidden webview window, made an overlay, given
 * an empty region, placed over the main window's monitor work area, and kept only if capture
 * exclusion holds on it. The webview's scale watcher fills the display scale slot that
 * current_scale and heads_info read.
 */
#include "heads/heads_window.hpp"

#include <cmath>
#include <ostream>
#include <utility>

#include "app/settings_files.hpp"
#include "app/web_urls.hpp"
#include "app/windows.hpp"
#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "heads/heads_region.hpp"
#include "heads/heads_visibility.hpp"

namespace vt {
namespace {

// Cap on the short monitor name: alphanumeric characters after the 32nd kept one are dropped.
constexpr std::size_t monitor_name_limit = 32;
// Where the desktop cannot say which monitor, the overlay still needs a place and the page
// a size.
constexpr PixelRect fallback_work{0, 0, 800, 600};

void log_not_created(std::ostream& log, std::string_view message) {
    log << "[heads] overlay not created: " << message << '\n';
}

// Rejects NaN, infinities, zero and negatives, so a scale can divide a size and can be stored
// without upsetting the "slot > 0" test in current_scale.
bool usable(double scale) {
    return std::isfinite(scale) && scale > 0;
}

// The page-load handler captures cx by reference, so the ShellContext must outlive the window. The
// other rules come unchanged from shell_window_rules.
WebviewHandlers heads_window_handlers(ShellContext& cx) {
    WebviewHandlers handlers = shell_window_rules();
    handlers.page_loaded = [&cx](WindowLabel, std::string_view url) {
        on_heads_page_loaded(cx, url);
    };
    return handlers;
}

}  // namespace

WindowSpec heads_window_spec(std::string url) {
    WindowSpec spec;
    spec.label = WindowLabel::heads;
    spec.url = std::move(url);
    spec.title = std::string(heads_window_title);
    // A first size of 800 by 600 from the fallback; place_topmost later gives the window its real
    // rectangle.
    spec.inner_size = {static_cast<double>(fallback_work.width()),
                       static_cast<double>(fallback_work.height())};
    spec.visible = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.transparent = true;
    // Resizable although the user never resizes it: a toolkit that pins a fixed-size
    // window's size refuses the shell's own moves and resizes. Without decorations there is
    // no edge to drag anyway.
    spec.resizable = true;
    spec.focused = false;
    spec.focusable = false;
    return spec;
}

std::string heads_settings_json(bool enabled) {
    return to_compact_json(nlohmann::json{{"enabled", enabled}});
}

HeadsSetting heads_setting_from(const std::optional<nlohmann::json>& file) {
    if (!file || !file->is_object()) return HeadsSetting::unset;
    auto enabled = file->find("enabled");
    if (enabled == file->end() || !enabled->is_boolean()) return HeadsSetting::unset;
    return enabled->get<bool>() ? HeadsSetting::on : HeadsSetting::off;
}

HeadsSetting read_heads_setting(const std::optional<std::filesystem::path>& path) {
    if (!path) return HeadsSetting::unset;
    return heads_setting_from(read_json_object(*path));
}

// Success of the setter alone is not enough: a read-back that is empty or false counts as failure
// too.
bool exclude_from_capture(HeadsDesktop& desktop, std::uintptr_t window) {
    if (!desktop.set_capture_exclusion(window)) return false;
    auto excluded = desktop.capture_excluded(window);
    return excluded.has_value() && *excluded;
}

bool capture_exclusion_passes(ShellContext& cx, std::uintptr_t window) {
    return exclude_from_capture(cx.platform.heads_desktop, window) ||
           cx.overlay_without_capture_exclusion;
}

void heads_setup(ShellContext& cx, std::ostream& log) {
    auto path = settings_path(cx.platform.paths, heads_settings_file);
    const HeadsSetting setting = read_heads_setting(path);

    HeadsDesktop& desktop = cx.platform.heads_desktop;
    bool available = false;
    // A handle of 0 means no probe was made and availability stays false; a probe that was made is
    // destroyed whatever the check said.
    if (std::uintptr_t probe = desktop.create_probe_window(); probe != 0) {
        available = exclude_from_capture(desktop, probe);
        desktop.destroy_probe_window(probe);
    }
    // Reached only when exclusion failed or could not be probed, so the log line appears just in
    // that case.
    if (!available && cx.overlay_without_capture_exclusion) {
        available = true;
        log << "[heads] the overlay is not hidden from screen sharing: this build runs it "
               "without capture exclusion\n";
    }

    // Recorded before any window exists: create_heads_window may later set available to false, and
    // apply_heads_setting and heads_info read these fields.
    cx.records.heads.with([&](HeadsRecord& h) {
        h.setting = setting;
        h.available = available;
        h.settings_path = path;
    });

    // unset counts as on: only an explicit "enabled": false keeps the overlay from being made.
    if (available && setting != HeadsSetting::off) {
        if (auto created = create_heads_window(cx); !created) log_not_created(log, created.error());
    }
}

Status create_heads_window(ShellContext& cx) {
    WebviewShell& webview = cx.platform.webview;
    HeadsDesktop& desktop = cx.platform.heads_desktop;
    // A second call while the window exists returns ok and changes neither placement nor the
    // record.
    if (webview.has_window(WindowLabel::heads)) return ok();

    auto url = heads_url();
    if (!url) return fail("could not create the chat heads window");
    if (!webview.create_window(heads_window_spec(url->href()), heads_window_handlers(cx)))
        return fail("could not create the chat heads window");

    const NativeHandle window = webview.native_handle(WindowLabel::heads);
    // A window without a native handle is destroyed at once, so no half-made overlay stays behind.
    if (window == 0) {
        (void)webview.destroy_window(WindowLabel::heads);
        return fail("the chat heads window has no handle");
    }

    (void)desktop.make_overlay(window);
    // Nothing shows and nothing takes clicks until the page declares its shapes.
    (void)desktop.set_region(window, {});
    // The main handle may be 0 or on no known monitor; then the overlay covers 800 by 600 at the
    // origin.
    const NativeHandle main = cx.records.main_handle_for_heads.load();
    const PixelRect place = [&] {
        auto monitor = desktop.monitor_of(main);
        return monitor ? monitor->work : fallback_work;
    }();
    (void)desktop.place_topmost(window, place);

    // Checked on the real window, not just the probe. On failure available goes false, so a later
    // apply_heads_setting destroys instead of retrying.
    if (!capture_exclusion_passes(cx, window)) {
        (void)webview.destroy_window(WindowLabel::heads);
        cx.records.heads.with([](HeadsRecord& h) { h.available = false; });
        return fail(std::string(desktop.no_capture_exclusion_reason()));
    }

    // Published only after the check passes, so heads_window_handle never hands out a window this
    // function is about to destroy.
    cx.records.heads_handle.store(window);
    // A new window starts with unknown visibility and no in-front history, so the visibility tick
    // judges it afresh.
    cx.records.heads.with([](HeadsRecord& h) {
        h.shown = HeadsShown::unknown;
        h.raw_since.reset();
        h.main_in_front_raw = false;
        h.main_in_front_settled = false;
    });

    // The microphone rule came with the window's handlers. A scale that cannot be watched
    // leaves current_scale to the desktop's own figure.
    (void)webview.watch_scale(WindowLabel::heads, [&records = cx.records](double scale) {
        // Unusable reports are dropped, leaving the last good scale in the slot.
        if (usable(scale)) records.display_scale.store(scale);
    });
    return ok();
}

void destroy_heads_window(ShellContext& cx) {
    // Focus is released while the window still exists, before it is destroyed.
    release_heads_focus(cx, false);
    if (cx.platform.webview.has_window(WindowLabel::heads))
        (void)cx.platform.webview.destroy_window(WindowLabel::heads);
    // Runs even when no window existed, so destroying twice leaves the same state.
    reset_heads_window_state(cx.records);
}

void apply_heads_setting(ShellContext& cx, std::ostream& log) {
    // The pair is copied out of the record first; create and destroy, which reach the record again
    // themselves, run outside this call.
    auto [available, setting] = cx.records.heads.with([](const HeadsRecord& h) {
        return std::pair{h.available, h.setting};
    });
    if (available && setting != HeadsSetting::off) {
        if (auto created = create_heads_window(cx); !created) log_not_created(log, created.error());
    } else {
        destroy_heads_window(cx);
    }
}

Result<NativeHandle> heads_window_handle(ShellContext& cx) {
    const NativeHandle window = cx.records.heads_handle.load();
    // A stored handle that no longer names a window also counts as off.
    if (window == 0 || !cx.platform.heads_desktop.is_window(window))
        return fail(std::string(heads_off_message));
    return window;
}

double current_scale(ShellContext& cx, NativeHandle window) {
    // The watched webview scale wins; a slot of 0 (nothing stored yet) falls through to the
    // desktop's figure for the window, then to 1.0.
    if (double slot = cx.records.display_scale.load(); slot > 0) return slot;
    if (window != 0) {
        if (auto scale = cx.platform.heads_desktop.window_scale(window); scale && usable(*scale))
            return *scale;
    }
    return 1.0;
}

// Example: "\\.\DISPLAY1" keeps "DISPLAY1" after its last backslash; skipped characters do not
// count toward the limit, and a name with nothing alphanumeric becomes "primary".
std::string monitor_short_name(std::string_view device_name) {
    if (auto slash = device_name.rfind('\\'); slash != std::string_view::npos)
        device_name.remove_prefix(slash + 1);
    std::string name;
    for (char c : device_name) {
        if (!is_ascii_alphanumeric(c)) continue;
        if (name.size() == monitor_name_limit) break;
        name.push_back(c);
    }
    return name.empty() ? std::string("primary") : name;
}

nlohmann::ordered_json heads_info(ShellContext& cx) {
    // Falls back to the main window's handle, so the info also answers before the overlay exists.
    NativeHandle reference = cx.records.heads_handle.load();
    if (reference == 0) reference = cx.records.main_handle_for_heads.load();
    auto monitor = cx.platform.heads_desktop.monitor_of(reference);
    const double scale = current_scale(cx, reference);
    const PixelRect work = monitor ? monitor->work : fallback_work;
    const double s = usable(scale) ? scale : 1.0;
    auto [available, setting] = cx.records.heads.with([](const HeadsRecord& h) {
        return std::pair{h.available, h.setting};
    });

    nlohmann::ordered_json info;
    // Wanted and possible, not whether the window exists right now.
    info["enabled"] = available && setting != HeadsSetting::off;
    info["available"] = available;
    if (available) {
        info["reason"] = nullptr;
    } else {
        info["reason"] = std::string(cx.platform.heads_desktop.no_capture_exclusion_reason());
    }
    info["monitor"] = monitor ? monitor_short_name(monitor->device_name) : std::string("primary");
    info["scale"] = scale;
    // The work area in logical pixels, rounded down: 2560 by 1400 at scale 1.5 gives [1706, 933].
    info["work"] =
        nlohmann::ordered_json::array({std::floor(static_cast<double>(work.width()) / s),
                                       std::floor(static_cast<double>(work.height()) / s)});
    return info;
}

void on_heads_page_loaded(ShellContext& cx, std::string_view url) {
    auto parsed = parse_url(url);
    // Only the app's own web origin under /app/heads counts as the heads page.
    if (parsed && is_web_origin(*parsed) && is_under(parsed->pathname(), "/app/heads")) {
        cx.records.heads_load_count.fetch_add(1);
        // A page that has just loaded has heard nothing yet: the next tick tells it whether
        // it is shown. A load that finishes after a reload was issued (the first load still
        // under way) also counts as that reload's, so "shown" may have gone to the page the
        // reload then replaced.
        cx.records.heads.with([](HeadsRecord& h) { h.shown = HeadsShown::unknown; });
        return;
    }
    // A sign-in page, an error page or anything else must never show or take clicks.
    cx.platform.host.post_to_main([&cx] { clear_heads_region(cx); });
}

}  // namespace vt
