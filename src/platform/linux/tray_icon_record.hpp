// Linux adapter, internal to the tray: the record of one exported tray icon and the GDBus
// plumbing its objects share. The StatusNotifierItem object (sni_item), its dbusmenu menu
// (dbusmenu) and the tray facility (linux_tray) all work on this one record.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tray.hpp"

namespace vt::tray_bus {

// A menu item with the id the dbusmenu host knows it by.
struct MenuEntry {
    std::int32_t dbus_id = 0;
    TrayMenuItem item;
    bool operator==(const MenuEntry&) const = default;
};

struct Icon {
    // Fixed at creation.
    std::string id;
    std::string title;
    std::string bus_name;
    GDBusConnection* connection = nullptr;  // owned reference
    TrayHandlers handlers;

    // What the bus sees, behind `mutex`: any thread may change it.
    std::mutex mutex;
    TrayPixels image;
    std::vector<unsigned char> argb;
    std::string tooltip;
    std::vector<MenuEntry> menu;
    std::map<std::string, std::int32_t> dbus_ids;  // menu item key -> dbusmenu id
    std::int32_t next_dbus_id = 1;
    std::uint32_t revision = 1;

    // Whether a StatusNotifierWatcher has the item: set on the main context when the item
    // is offered to one, cleared when it refuses or goes away; read from any thread.
    std::atomic<bool> shown_by_host{false};

    // Main context only.
    guint item_registration = 0;
    guint menu_registration = 0;
    guint owner_id = 0;
    guint watch_id = 0;
    bool name_owned = false;
    bool watcher_present = false;
    bool torn_down = false;
    unsigned registrations = 0;  // offers made to watchers so far

    Icon() = default;
    Icon(const Icon&) = delete;
    Icon& operator=(const Icon&) = delete;
    ~Icon() {
        if (connection != nullptr) g_object_unref(connection);
    }
};

// Every registration and bus-name callback holds a reference of its own (its user data), so
// the record outlives whatever the bus still has queued for it.
using IconRef = std::shared_ptr<Icon>;

inline Icon& icon_of(gpointer user_data) {
    return **static_cast<IconRef*>(user_data);
}

inline gpointer new_ref(const IconRef& icon) {
    return new IconRef(icon);
}

inline void free_ref(gpointer user_data) {
    delete static_cast<IconRef*>(user_data);
}

// GLib's G_VARIANT_TYPE is a C-style cast; a type string is a valid GVariantType.
inline const GVariantType* variant_type(const char* type_string) {
    return reinterpret_cast<const GVariantType*>(type_string);
}

inline std::string take_error(GError* error) {
    if (error == nullptr) return "unknown error";
    std::string message = error->message != nullptr ? error->message : "unknown error";
    g_error_free(error);
    return message;
}

// Emits a signal from the icon's connection; after tear-down it only drops the parameters.
// Main context only.
inline void emit(Icon& icon, const char* path, const char* interface, const char* signal,
                 GVariant* parameters) {
    if (icon.torn_down) {
        if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(icon.connection, nullptr, path, interface, signal,
                                       parameters, &error))
        std::fprintf(stderr, "[tray] Couldn't emit %s: %s\n", signal, take_error(error).c_str());
}

// Method and property tables: a D-Bus member name and what answers it.
template <class Value>
using NamedEntry = std::pair<std::string_view, Value>;

// What a table holds for a member name; null when it has nothing for it.
template <class Value, std::size_t size>
const Value* find_named(const std::array<NamedEntry<Value>, size>& table, std::string_view name) {
    auto found = std::ranges::find(table, name, &NamedEntry<Value>::first);
    return found == table.end() ? nullptr : &found->second;
}

}  // namespace vt::tray_bus
