/*
 * Keeps tray icons in a map keyed by id, each with its current spec, its handlers and a count of
 * image sets. Updates fail for an unknown id first and then under fail_updates, leaving the icon
 * unchanged. The test-side choose and click copy the handlers under the lock and call them after
 * releasing it, so a handler may call back into the tray.
 */
#include "platform/sim/sim_tray.hpp"

#include <utility>

namespace vt::sim {

Status SimTray::create_icon(const TrayIconSpec& spec, TrayHandlers handlers) {
    std::lock_guard<std::mutex> held(mutex_);
    if (fail_create) return fail("tray icon could not be created");
    // fail_create is checked before the duplicate id, and neither failure replaces an existing
    // icon.
    if (icons_.contains(spec.id)) return fail("a tray icon with this id exists");
    // `image_sets` starts at 1, counting the image given at creation; each set_image adds one.
    icons_.emplace(spec.id, SimTrayIcon{spec, std::move(handlers), 1});
    return ok();
}

bool SimTray::has_icon(std::string_view id) {
    std::lock_guard<std::mutex> held(mutex_);
    return icons_.find(id) != icons_.end();
}

Status SimTray::set_image(std::string_view id, const TrayPixels& image) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return fail("no such tray icon");
    if (fail_updates) return fail("tray update failed");
    it->second.state.image = image;
    ++it->second.image_sets;
    return ok();
}

Status SimTray::set_tooltip(std::string_view id, std::string_view tooltip) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return fail("no such tray icon");
    if (fail_updates) return fail("tray update failed");
    it->second.state.tooltip = std::string(tooltip);
    return ok();
}

Status SimTray::set_menu(std::string_view id, const TrayMenu& menu) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return fail("no such tray icon");
    if (fail_updates) return fail("tray update failed");
    it->second.state.menu = menu;
    return ok();
}

// True only when the host switch is on and at least one icon exists.
bool SimTray::host_present() {
    std::lock_guard<std::mutex> held(mutex_);
    return host && !icons_.empty();
}

std::optional<SimTrayIcon> SimTray::icon(std::string_view id) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::nullopt;
    // A copy, so later updates do not change what the test holds.
    return it->second;
}

void SimTray::choose(std::string_view id, std::string_view menu_id) {
    TrayHandlers handlers;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = icons_.find(id);
        if (it == icons_.end()) return;
        // Copied so the handler can run unlocked; calling set_image from it under the lock would
        // deadlock on the non-recursive mutex.
        handlers = it->second.handlers;
    }
    // An unknown id or a missing handler does nothing, with no error.
    if (handlers.menu_chosen) handlers.menu_chosen(menu_id);
}

void SimTray::click(std::string_view id, TrayIconEvent event) {
    TrayHandlers handlers;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = icons_.find(id);
        if (it == icons_.end()) return;
        handlers = it->second.handlers;
    }
    if (handlers.icon_event) handlers.icon_event(event);
}

}  // namespace vt::sim
