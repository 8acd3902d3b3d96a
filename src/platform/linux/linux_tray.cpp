/*
 * Keeps the tray icons in a map by id, guarded by one mutex. Each icon is checked, built and added
 * to the map on the calling thread, then exported, updated and torn down on the main GLib context
 * through run_on_main. The setters change an icon's own fields under that icon's mutex and queue
 * an announcement only when something changed. The queued lambdas hold a shared pointer to the
 * icon, so an icon stays alive until its queued work has run, even after the destructor has
 * emptied the map.
 */
#include "platform/linux/linux_tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/dbusmenu.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/own_bus_connection.hpp"
#include "platform/linux/sni_item.hpp"
#include "platform/linux/tray_icon_record.hpp"

namespace vt {

using tray_bus::Icon;
using tray_bus::IconRef;

namespace {

// Runs fn on the main context: at once when the caller may run it there, else queued.
void run_on_main(std::function<void()> fn) {
    // Boxed on the heap so that a queued function outlives this call; the destroy callback frees
    // it once it has run, or if the source is dropped without running.
    auto* boxed = new PostedFunction(std::move(fn));
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<PostedFunction*>(data))();
            // Queued as an idle source, the function still runs only once.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<PostedFunction*>(data); });
}

std::string pixmap_error(const TrayPixels& image) {
    // Both sides must be 1 to 4096; for example a 16 x 16 image needs exactly 1024 bytes of RGBA.
    constexpr std::uint32_t largest_side = 4096;
    if (image.width == 0 || image.height == 0 || image.width > largest_side ||
        image.height > largest_side)
        return "tray image size out of range";
    // Multiplied as size_t, so the product cannot wrap while it is compared with the buffer's
    // size.
    if (image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return "tray image must hold width x height x 4 bytes";
    return {};
}

void export_icon(const IconRef& icon) {
    // Registrations dispatch on the thread-default context at the time they are made.
    GMainContext* main = g_main_context_default();
    g_main_context_push_thread_default(main);
    tray_bus::export_item(icon);
    tray_bus::export_menu(icon);
    tray_bus::publish_item(icon);
    g_main_context_pop_thread_default(main);
}

void tear_down(Icon& icon) {
    icon.torn_down = true;
    tray_bus::withdraw_item(icon);
    tray_bus::withdraw_menu(icon);
    // Closing the icon's own connection also gives up the well-known name it owned.
    g_dbus_connection_close_sync(icon.connection, nullptr, nullptr);
}

}  // namespace

struct LinuxTray::State {
    std::string title;
    std::string bus_address;
    std::mutex mutex;  // guards icons
    std::map<std::string, IconRef, std::less<>> icons;

    IconRef find(std::string_view id) {
        std::lock_guard<std::mutex> held(mutex);
        auto it = icons.find(id);
        return it == icons.end() ? nullptr : it->second;
    }
};

LinuxTray::LinuxTray(std::string title, std::string bus_address)
    : state_(std::make_unique<State>()) {
    state_->title = std::move(title);
    state_->bus_address = std::move(bus_address);
}

LinuxTray::~LinuxTray() {
    // The map is swapped out under the lock and the teardowns are queued after it is released. The
    // lambdas capture only the icon, never state_, so they can run after state_ is gone.
    std::map<std::string, IconRef, std::less<>> icons;
    {
        std::lock_guard<std::mutex> held(state_->mutex);
        icons.swap(state_->icons);
    }
    for (auto& [id, icon] : icons) run_on_main([icon] { tear_down(*icon); });
}

Status LinuxTray::create_icon(const TrayIconSpec& spec, TrayHandlers handlers) {
    if (spec.id.empty()) return fail("a tray icon needs an id");
    if (auto problem = pixmap_error(spec.image); !problem.empty()) return fail(problem);

    // Held from the duplicate check until the icon is in the map, so two calls with the same id
    // cannot both pass the check.
    std::unique_lock<std::mutex> held(state_->mutex);
    if (state_->icons.contains(spec.id)) return fail("a tray icon with this id exists");

    // A connection of its own per icon: each item is exported at the fixed paths.
    auto opened = open_own_session_connection(state_->bus_address);
    if (!opened) return fail(opened.error());
    GDBusConnection* connection = *opened;

    auto icon = std::make_shared<Icon>();
    icon->id = spec.id;
    icon->title = state_->title;
    // Numbered across the process: two trays must never ask for the same name.
    static std::atomic<int> icons_made{0};
    // Pre-incremented, so the first icon of process 1234 is named
    // org.kde.StatusNotifierItem-1234-1.
    icon->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
                     std::to_string(++icons_made);
    icon->connection = connection;
    icon->handlers = std::move(handlers);
    icon->image = spec.image;
    icon->argb = argb_network_order(spec.image);
    icon->tooltip = spec.tooltip;
    icon->menu = tray_bus::number_menu(*icon, spec.menu);
    state_->icons.emplace(spec.id, icon);
    held.unlock();

    // Queued only after the icon is in the map and the lock is released; on the main thread it
    // runs at once.
    run_on_main([icon] { export_icon(icon); });
    return ok();
}

bool LinuxTray::has_icon(std::string_view id) {
    return state_->find(id) != nullptr;
}

bool LinuxTray::host_present() {
    std::lock_guard<std::mutex> held(state_->mutex);
    // With no icons this is false.
    return std::ranges::any_of(
        state_->icons, [](const auto& entry) { return entry.second->shown_by_host.load(); });
}

std::string LinuxTray::bus_name(std::string_view id) {
    auto icon = state_->find(id);
    return icon ? icon->bus_name : std::string();
}

Status LinuxTray::set_image(std::string_view id, const TrayPixels& image) {
    auto icon = state_->find(id);
    if (!icon) return fail("no such tray icon");
    if (auto problem = pixmap_error(image); !problem.empty()) return fail(problem);
    {
        std::lock_guard<std::mutex> held(icon->mutex);
        // An unchanged image returns without a queued announcement, so setting the same pixels
        // again sends nothing on the bus.
        if (icon->image == image) return ok();
        icon->image = image;
        icon->argb = argb_network_order(image);
    }
    run_on_main([icon] { tray_bus::announce_new_icon(*icon); });
    return ok();
}

Status LinuxTray::set_tooltip(std::string_view id, std::string_view tooltip) {
    auto icon = state_->find(id);
    if (!icon) return fail("no such tray icon");
    {
        std::lock_guard<std::mutex> held(icon->mutex);
        if (icon->tooltip == tooltip) return ok();
        icon->tooltip = std::string(tooltip);
    }
    run_on_main([icon] { tray_bus::announce_new_tooltip(*icon); });
    return ok();
}

Status LinuxTray::set_menu(std::string_view id, const TrayMenu& menu) {
    auto icon = state_->find(id);
    if (!icon) return fail("no such tray icon");
    std::optional<tray_bus::MenuChange> change;
    {
        std::lock_guard<std::mutex> held(icon->mutex);
        change = tray_bus::replace_menu(*icon, menu);
    }
    // Nothing is queued when replace_menu reports no change.
    if (!change) return ok();
    run_on_main(
        [icon, change = std::move(*change)] { tray_bus::announce_menu_change(*icon, change); });
    return ok();
}

}  // namespace vt
