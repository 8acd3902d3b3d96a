/*
 * Picks the hotkey backend from the session kind and the portal's GlobalShortcuts version, and
 * reads that version over a connection opened for the probe alone. The probe makes one synchronous
 * Get bounded by `limit`, then closes and releases the connection whether or not an answer came.
 */
#include "platform/linux/hotkeys_selection.hpp"

#include <gio/gio.h>

#include "platform/linux/own_bus_connection.hpp"

namespace vt {

HotkeysAdapter choose_hotkeys_adapter(bool wayland, std::optional<std::uint32_t> portal_version) {
    // Portal only with both a Wayland session and a version of at least
    // first_usable_shortcuts_version; a failed probe (no version) falls back to x11.
    if (wayland && portal_version && *portal_version >= first_usable_shortcuts_version)
        return HotkeysAdapter::portal;
    return HotkeysAdapter::x11;
}

std::optional<std::uint32_t> probe_portal_shortcuts_version(const std::string& bus_address,
                                                            std::chrono::milliseconds limit) {
    auto opened = open_own_session_connection(bus_address);
    // No bus means no version, which the chooser turns into x11.
    if (!opened) return std::nullopt;
    GDBusConnection* connection = *opened;
    GError* failure = nullptr;
    // Desktops start the portal on demand; the limit bounds that too.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.portal.GlobalShortcuts", "version"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
        &failure);
    std::optional<std::uint32_t> version;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        // A property whose variant holds anything but a uint32 leaves the version empty.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
            version = g_variant_get_uint32(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    } else if (failure != nullptr) {
        g_error_free(failure);
    }
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return version;
}

}  // namespace vt
