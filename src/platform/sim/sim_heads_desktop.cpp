/*
 * Sim of the desktop the heads overlay works against. All its state sits behind one mutex.
 * Existence, visibility and minimised state first check whether the handle is a native handle of
 * the sim webview's main or heads window and then ask the webview; any other handle is looked up
 * in the windows_ map, which alone supplies geometry, class and scale. Most mutating calls append
 * to a log before their failure switch, so tests see failed attempts as well.
 * set_foreground_window writes the shared SimForegroundWindow, keeping the foreground port in
 * agreement.
 */
#include "platform/sim/sim_heads_desktop.hpp"

#include <algorithm>
#include <utility>

namespace vt::sim {

SimHeadsDesktop::SimHeadsDesktop(SimWebview& webview, SimForegroundWindow& foreground)
    : webview_(webview), foreground_(foreground) {
    // Starts with one monitor so monitor_of has an answer before any set_monitors, which replaces
    // the whole list.
    monitors_.push_back(MonitorInfo{"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}});
}

std::optional<WindowLabel> SimHeadsDesktop::webview_label(std::uintptr_t window) {
    // Handle 0 is rejected first, so a webview window whose native handle is 0 is never matched.
    if (window == 0) return std::nullopt;
    for (WindowLabel label : {WindowLabel::main, WindowLabel::heads}) {
        if (webview_.native_handle(label) == window) return label;
    }
    return std::nullopt;
}

// Caller holds mutex_; unknown handles give null.
SimDesktopWindow* SimHeadsDesktop::record(std::uintptr_t window) {
    auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : &it->second;
}

bool SimHeadsDesktop::set_capture_exclusion(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    // Logged before the switch, so an unsupported ask is still recorded.
    capture_asks_.push_back(window);
    if (!capture_exclusion_supported) return false;
    // With capture_reads_back_other the ask reports success but capture_excluded then reads false.
    excluded_[window] = !capture_reads_back_other;
    return true;
}

std::optional<bool> SimHeadsDesktop::capture_excluded(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = excluded_.find(window);
    // A window never asked reads false, so this sim never answers with none.
    if (it == excluded_.end()) return false;
    return it->second;
}

std::string_view SimHeadsDesktop::no_capture_exclusion_reason() const {
    // The view points into the public reason string and is only good until that string changes.
    return reason;
}

std::uintptr_t SimHeadsDesktop::create_probe_window() {
    std::lock_guard<std::mutex> held(mutex_);
    if (fail_probe_window) return 0;
    // Probe handles count up from 0x9000 and are not reused after destruction.
    const std::uintptr_t probe = next_probe_++;
    probes_.push_back(probe);
    // Kept as a hidden 1×1 window so is_window, window_rect and client_size answer for the probe.
    SimDesktopWindow w;
    w.visible = false;
    w.rect = PixelRect{0, 0, 1, 1};
    w.client = PixelSize{1, 1};
    windows_[probe] = w;
    return probe;
}

void SimHeadsDesktop::destroy_probe_window(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    // Destroying also drops its exclusion entry; an unknown handle is simply ignored.
    std::erase(probes_, window);
    windows_.erase(window);
    excluded_.erase(window);
}

Status SimHeadsDesktop::make_overlay(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    // Recorded even when the change then fails.
    overlays_.push_back(window);
    if (fail_make_overlay) return fail("the window kind cannot be changed");
    return ok();
}

bool SimHeadsDesktop::is_window(std::uintptr_t window) {
    // The label is looked up before locking, so mutex_ is never held while the webview is asked.
    if (auto label = webview_label(window)) return webview_.has_window(*label);
    std::lock_guard<std::mutex> held(mutex_);
    return record(window) != nullptr;
}

bool SimHeadsDesktop::is_visible(std::uintptr_t window) {
    if (auto label = webview_label(window)) return webview_.is_visible(*label);
    std::lock_guard<std::mutex> held(mutex_);
    auto* w = record(window);
    return w != nullptr && w->visible;
}

bool SimHeadsDesktop::is_minimized(std::uintptr_t window) {
    if (auto label = webview_label(window)) return webview_.is_minimized(*label);
    std::lock_guard<std::mutex> held(mutex_);
    auto* w = record(window);
    return w != nullptr && w->minimized;
}

std::optional<MonitorInfo> SimHeadsDesktop::monitor_of(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    if (fail_monitor_info || monitors_.empty()) return std::nullopt;
    auto* w = record(window);
    // Only the failure switch or an empty list give none; an unknown window or an out-of-range
    // index falls back to the first monitor, e.g. move_to_monitor(w, 3) with two monitors yields
    // monitors_[0].
    if (w == nullptr || w->monitor >= monitors_.size()) return monitors_.front();
    return monitors_[w->monitor];
}

std::optional<double> SimHeadsDesktop::window_scale(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    auto* w = record(window);
    return w == nullptr ? std::nullopt : w->scale;
}

std::optional<PixelRect> SimHeadsDesktop::window_rect(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    auto* w = record(window);
    // An unknown window and the failure switch both give none.
    if (fail_window_rect || w == nullptr) return std::nullopt;
    return w->rect;
}

std::optional<PixelSize> SimHeadsDesktop::client_size(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    auto* w = record(window);
    if (fail_client_size || w == nullptr) return std::nullopt;
    return w->client;
}

Status SimHeadsDesktop::place_topmost(std::uintptr_t window, const PixelRect& rect) {
    std::lock_guard<std::mutex> held(mutex_);
    // Recorded before the switch, so failed placements appear in placements() too.
    placements_.emplace_back(window, rect);
    if (fail_place) return fail("the window cannot be placed");
    // An undecorated window: its client area is the whole window.
    SimDesktopWindow& w = windows_[window];
    // operator[] creates a record for an unknown handle, so placing a window makes it known; a
    // rect 300 wide and 200 high gives a 300×200 client size.
    w.rect = rect;
    w.client = PixelSize{static_cast<std::int32_t>(rect.width()),
                         static_cast<std::int32_t>(rect.height())};
    return ok();
}

Status SimHeadsDesktop::raise_topmost(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    raises_.push_back(window);
    // Shares fail_place with place_topmost.
    if (fail_place) return fail("the window cannot be raised");
    return ok();
}

Status SimHeadsDesktop::set_region(std::uintptr_t window, const std::vector<RegionPart>& parts) {
    std::lock_guard<std::mutex> held(mutex_);
    // Checked before anything is stored, so a failed set leaves both region and count unchanged.
    if (fail_region) return fail("the region cannot be set");
    regions_[window] = parts;
    // Counts every successful set, even with identical parts.
    ++region_sets_[window];
    return ok();
}

bool SimHeadsDesktop::set_foreground_window(std::uintptr_t window) {
    {
        std::lock_guard<std::mutex> held(mutex_);
        foreground_asks_.push_back(window);
        // A refused ask is still logged but leaves the foreground value unchanged; the shared
        // value is written only after the lock is released.
        if (refuse_foreground) return false;
    }
    foreground_.window = window;
    return true;
}

std::optional<UserNotificationState> SimHeadsDesktop::user_notification_state() {
    std::lock_guard<std::mutex> held(mutex_);
    return notification_state;
}

std::optional<std::string> SimHeadsDesktop::class_name(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    auto* w = record(window);
    if (fail_class_name || w == nullptr) return std::nullopt;
    // A known window with no class name also gives none.
    return w->class_name;
}

void SimHeadsDesktop::set_monitors(std::vector<MonitorInfo> monitors) {
    std::lock_guard<std::mutex> held(mutex_);
    monitors_ = std::move(monitors);
}

void SimHeadsDesktop::set_window(std::uintptr_t window, SimDesktopWindow w) {
    std::lock_guard<std::mutex> held(mutex_);
    // Replaces the whole record, including its monitor index.
    windows_[window] = std::move(w);
}

void SimHeadsDesktop::remove_window(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    // Leaves regions, region counts and exclusion entries in place.
    windows_.erase(window);
}

void SimHeadsDesktop::move_to_monitor(std::uintptr_t window, std::size_t monitor) {
    std::lock_guard<std::mutex> held(mutex_);
    // operator[] adds a default visible record for an unknown handle.
    windows_[window].monitor = monitor;
}

std::optional<std::vector<RegionPart>> SimHeadsDesktop::region(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = regions_.find(window);
    if (it == regions_.end()) return std::nullopt;
    return it->second;
}

std::size_t SimHeadsDesktop::region_sets(std::uintptr_t window) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = region_sets_.find(window);
    // Zero for a window whose region was never set.
    return it == region_sets_.end() ? 0 : it->second;
}

std::vector<std::pair<std::uintptr_t, PixelRect>> SimHeadsDesktop::placements() {
    std::lock_guard<std::mutex> held(mutex_);
    return placements_;
}

std::vector<std::uintptr_t> SimHeadsDesktop::raises() {
    std::lock_guard<std::mutex> held(mutex_);
    return raises_;
}

std::vector<std::uintptr_t> SimHeadsDesktop::overlays_made() {
    std::lock_guard<std::mutex> held(mutex_);
    return overlays_;
}

std::size_t SimHeadsDesktop::live_probe_windows() {
    std::lock_guard<std::mutex> held(mutex_);
    // Counts probes created and not yet destroyed.
    return probes_.size();
}

std::vector<std::uintptr_t> SimHeadsDesktop::capture_exclusion_asks() {
    std::lock_guard<std::mutex> held(mutex_);
    return capture_asks_;
}

std::vector<std::uintptr_t> SimHeadsDesktop::foreground_asks() {
    std::lock_guard<std::mutex> held(mutex_);
    return foreground_asks_;
}

}  // namespace vt::sim
