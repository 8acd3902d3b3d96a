/*
 * Serves one tray icon as a StatusNotifierItem over GDBus. export_item puts the object on the
 * icon's connection, publish_item takes the bus name and watches for the watcher, and
 * withdraw_item undoes both. Property reads look the name up in item_properties and build the
 * value under the icon's mutex; method calls map through item_methods to the icon's event handler.
 * Offers to the watcher wait until the name is owned and a watcher is present, and are made again
 * whenever a watcher appears anew. Each GLib callback holds its own IconRef as user data.
 */
#include "platform/linux/sni_item.hpp"

#include <gio/gio.h>

#include <cstddef>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/linux/dbusmenu.hpp"
#include "platform/linux/gobject_helpers.hpp"

namespace vt {

// Reorders each 4-byte pixel by index: RGBA bytes 10,20,30,255 come out as 255,10,20,30. The
// output has the input's size, so the bytes of a trailing partial pixel stay zero.
std::vector<unsigned char> argb_network_order(const TrayPixels& image) {
    std::vector<unsigned char> out(image.rgba.size());
    for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
        out[i] = image.rgba[i + 3];
        out[i + 1] = image.rgba[i];
        out[i + 2] = image.rgba[i + 1];
        out[i + 3] = image.rgba[i + 2];
    }
    return out;
}

namespace tray_bus {
namespace {

// The watcher's bus name doubles as its interface name in the RegisterStatusNotifierItem call
// below.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// Every property here is read-only, which matches a vtable with no setter, and item_properties has
// an entry for each of them.
constexpr const char* introspection_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface_info() {
    // Parsed once and kept for the life of the process.
    static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    return g_dbus_node_info_lookup_interface(info, item_interface);
}

// One pixmap entry: width, height and the ARGB bytes. The fixed-array constructor copies
// icon.argb, so the value stays valid after the mutex is released and the image changes.
GVariant* pixmaps_variant(const Icon& icon) {
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, variant_type("a(iiay)"));
    GVariant* bytes =
        g_variant_new_fixed_array(variant_type("y"), icon.argb.data(), icon.argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(icon.image.width),
                          static_cast<gint32>(icon.image.height), bytes);
    return g_variant_builder_end(&pixmaps);
}

GVariant* empty_pixmaps(const Icon&) {
    return g_variant_new_array(variant_type("(iiay)"), nullptr, 0);
}

GVariant* empty_text(const Icon&) {
    return g_variant_new_string("");
}

// --- properties ---

// Called with the icon's mutex held.
using ItemProperty = GVariant* (*)(const Icon&);

// Each entry returns a new floating GVariant, which GDBus takes over when it sends the reply.
constexpr auto item_properties = std::to_array<NamedEntry<ItemProperty>>({
    {"Category", [](const Icon&) { return g_variant_new_string("Communications"); }},
    {"Id", [](const Icon& icon) { return g_variant_new_string(icon.id.c_str()); }},
    {"Title", [](const Icon& icon) { return g_variant_new_string(icon.title.c_str()); }},
    {"Status", [](const Icon&) { return g_variant_new_string("Active"); }},
    {"WindowId", [](const Icon&) { return g_variant_new_int32(0); }},
    {"IconPixmap", pixmaps_variant},
    {"OverlayIconPixmap", empty_pixmaps},
    {"AttentionIconPixmap", empty_pixmaps},
    {"IconThemePath", empty_text},
    {"IconName", empty_text},
    {"OverlayIconName", empty_text},
    {"AttentionIconName", empty_text},
    {"AttentionMovieName", empty_text},
    {"ToolTip",
     [](const Icon& icon) {
         // The tooltip struct is icon name, pixmaps, title and description: the image rides along,
         // the tooltip text fills the title and the other two strings stay empty.
         return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(icon), icon.tooltip.c_str(), "");
     }},
    {"ItemIsMenu", [](const Icon&) { return g_variant_new_boolean(FALSE); }},
    {"Menu", [](const Icon&) { return g_variant_new_object_path(menu_path); }},
});

// The name is looked up before locking, so an unknown property fails with UnknownProperty without
// the mutex; a known one is built under it, so image, argb and tooltip are read together.
GVariant* item_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* property, GError** error, gpointer user_data) {
    Icon& icon = icon_of(user_data);
    const ItemProperty* read = find_named(item_properties, property);
    if (read == nullptr) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s",
                    property);
        return nullptr;
    }
    std::lock_guard<std::mutex> held(icon.mutex);
    return (*read)(icon);
}

// --- methods ---

// The icon event each method reports; Scroll reports none. The host reports Activate once
// the primary button is released over the icon.
constexpr auto item_methods = std::to_array<NamedEntry<TrayIconEvent>>({
    {"Activate", TrayIconEvent::left_click_up},
    {"SecondaryActivate", TrayIconEvent::other},
    {"ContextMenu", TrayIconEvent::other},
});

// The empty reply goes out before the handler runs, so the call completes whatever the handler
// does. Scroll, and any name missing from item_methods, get the same reply and report nothing. The
// coordinates are not read.
void item_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                      gpointer user_data) {
    Icon& icon = icon_of(user_data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (const TrayIconEvent* event = find_named(item_methods, method))
        if (icon.handlers.icon_event) icon.handlers.icon_event(*event);
}

const GDBusInterfaceVTable item_vtable = {item_method_call, item_get_property, nullptr, {}};

// --- the watcher ---

void register_with_watcher(const IconRef& icon) {
    // Both bus-name callbacks call this, so the offer goes out when the second of the two
    // conditions arrives, and again each time a watcher appears anew.
    if (icon->torn_down || !icon->name_owned || !icon->watcher_present) return;
    // Counted as shown from the moment the item is offered, so that nothing done after the
    // watcher has it can find the tray absent; a refusal takes it back.
    icon->shown_by_host = true;
    // Each offer gets a serial number, carried with an IconRef in the heap pair the reply callback
    // receives.
    unsigned offer = ++icon->registrations;
    g_dbus_connection_call(
        icon->connection, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", icon->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user_data) {
            auto* call = static_cast<std::pair<IconRef, unsigned>*>(user_data);
            auto& [owner, offered] = *call;
            GError* error = nullptr;
            GVariant* reply =
                g_dbus_connection_call_finish(gobj::as<GDBusConnection>(source), result, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
            } else {
                // If offer 1 fails after offer 2 went out, registrations is 2, so the failure
                // leaves shown_by_host as offer 2 set it.
                std::fprintf(stderr, "[tray] Couldn't register the tray icon: %s\n",
                             take_error(error).c_str());
                // Only the latest offer speaks for the watcher there is now.
                if (offered == owner->registrations) owner->shown_by_host = false;
            }
            // Freeing the pair drops the reference that kept the icon alive until the reply came.
            delete call;
        },
        new std::pair<IconRef, unsigned>(icon, offer));
}

}  // namespace

// A failure is only logged and leaves item_registration 0, which withdraw_item then skips.
void export_item(const IconRef& icon) {
    GError* error = nullptr;
    icon->item_registration =
        g_dbus_connection_register_object(icon->connection, item_path, item_interface_info(),
                                          &item_vtable, new_ref(icon), free_ref, &error);
    if (icon->item_registration == 0)
        std::fprintf(stderr, "[tray] Couldn't export the tray icon: %s\n",
                     take_error(error).c_str());
}

// Without queuing, a name held by another connection makes the lost-name callback run instead of
// waiting in line.
void publish_item(const IconRef& icon) {
    icon->owner_id = g_bus_own_name_on_connection(
        icon->connection, icon->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer user_data) {
            const IconRef& owner = *static_cast<IconRef*>(user_data);
            owner->name_owned = true;
            register_with_watcher(owner);
        },
        [](GDBusConnection*, const gchar* name, gpointer user_data) {
            Icon& owner = icon_of(user_data);
            if (!owner.torn_down) std::fprintf(stderr, "[tray] Lost the bus name %s\n", name);
            owner.name_owned = false;
        },
        new_ref(icon), free_ref);
    icon->watch_id = g_bus_watch_name_on_connection(
        icon->connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer user_data) {
            const IconRef& owner = *static_cast<IconRef*>(user_data);
            owner->watcher_present = true;
            register_with_watcher(owner);
        },
        [](GDBusConnection*, const gchar*, gpointer user_data) {
            // name_owned stays as it is, so a returning watcher gets an offer at once.
            Icon& owner = icon_of(user_data);
            owner.watcher_present = false;
            owner.shown_by_host = false;
        },
        new_ref(icon), free_ref);
}

// shown_by_host is cleared first, so other threads stop counting the tray as shown. Zeroing the
// ids makes a second call do nothing more than clear the flag again.
void withdraw_item(Icon& icon) {
    icon.shown_by_host = false;
    if (icon.watch_id != 0) g_bus_unwatch_name(icon.watch_id);
    if (icon.owner_id != 0) g_bus_unown_name(icon.owner_id);
    if (icon.item_registration != 0)
        g_dbus_connection_unregister_object(icon.connection, icon.item_registration);
    icon.watch_id = icon.owner_id = icon.item_registration = 0;
}

void announce_new_icon(Icon& icon) {
    emit(icon, item_path, item_interface, "NewIcon", nullptr);
    // The tooltip carries the icon too.
    announce_new_tooltip(icon);
}

void announce_new_tooltip(Icon& icon) {
    emit(icon, item_path, item_interface, "NewToolTip", nullptr);
}

}  // namespace tray_bus
}  // namespace vt
