#include "platform/linux/notifications_client.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>

#include "platform/linux/gobject_helpers.hpp"

namespace vt {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// Long enough for a service that is started on demand; short enough for a main thread.
constexpr int call_timeout_ms = 5000;

const GVariantType* type_of(const char* text) {
    return g_variant_type_checked_(text);
}

std::string error_text(const GError* error) {
    return error != nullptr ? error->message : "unknown error";
}

// The remote error's D-Bus name, empty for a local failure.
std::string remote_error_name(GError* error) {
    if (error == nullptr || !g_dbus_error_is_remote_error(error)) return {};
    gobj::OwnedString name(g_dbus_error_get_remote_error(error));
    return name ? std::string(name.get()) : std::string();
}

// The service reads strings as UTF-8; a byte sequence that is not would make the message
// itself invalid, so it is repaired rather than sent.
std::string valid_utf8(std::string_view text) {
    gobj::OwnedString made(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return std::string(made.get());
}

}  // namespace

std::string escape_body_markup(std::string_view text) {
    gobj::OwnedString escaped(g_markup_escape_text(text.data(), static_cast<gssize>(text.size())));
    return std::string(escaped.get());
}

bool means_no_service(std::string_view name) {
    return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

NotificationsClient::NotificationsClient(std::string bus_address, Handlers handlers)
    : bus_address_(std::move(bus_address)), handlers_(std::move(handlers)) {}

NotificationsClient::~NotificationsClient() {
    if (bus_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
}

GDBusConnection* NotificationsClient::connection(std::string* error) {
    std::lock_guard<std::mutex> held(mutex_);
    if (bus_ != nullptr) return bus_;
    GError* raw_error = nullptr;
    GDBusConnection* bus = nullptr;
    if (bus_address_.empty()) {
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    } else {
        bus = g_dbus_connection_new_for_address_sync(
            bus_address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw_error);
    }
    gobj::OwnedError failure(raw_error);
    if (bus == nullptr) {
        *error = "no session bus: " + error_text(failure.get());
        return nullptr;
    }
    bus_ = bus;
    // Only the service's own signals: the bus matches the well-known name to its owner.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, service_name, service_interface, nullptr, service_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
           GVariant* parameters, gpointer self) {
            auto& handlers = static_cast<NotificationsClient*>(self)->handlers_;
            std::string_view signal(member);
            if (signal == "ActionInvoked" && g_variant_is_of_type(parameters, type_of("(us)")) &&
                handlers.action_invoked) {
                guint32 id = 0;
                const gchar* action = nullptr;
                g_variant_get(parameters, "(u&s)", &id, &action);
                handlers.action_invoked(id, action);
            } else if (signal == "NotificationClosed" &&
                       g_variant_is_of_type(parameters, type_of("(uu)")) && handlers.closed) {
                guint32 id = 0;
                guint32 reason = 0;
                g_variant_get(parameters, "(uu)", &id, &reason);
                handlers.closed(id);
            }
        },
        this, nullptr);
    return bus_;
}

Result<std::vector<std::string>> NotificationsClient::capabilities(GDBusConnection* bus) {
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service_name, service_path, service_interface, "GetCapabilities", nullptr,
        type_of("(as)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &raw_error);
    gobj::OwnedError failure(raw_error);
    if (reply == nullptr) {
        std::string name = remote_error_name(failure.get());
        return fail(name.empty() ? error_text(failure.get()) : name);
    }
    std::vector<std::string> found;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* each = nullptr;
    while (g_variant_iter_next(iter, "&s", &each)) found.emplace_back(each);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
}

Result<NotificationsClient::Sent> NotificationsClient::notify(
    const DesktopNotification& notification, bool check_body_markup) {
    std::string error;
    GDBusConnection* bus = connection(&error);
    if (bus == nullptr) return Sent{};

    std::string body = valid_utf8(notification.body);
    if (check_body_markup) {
        auto caps = capabilities(bus);
        if (!caps && means_no_service(caps.error())) return Sent{};
        // A service that reads bodies as markup would turn "<b>" bold and "&amp;" into "&".
        // One that cannot say what it does is taken at its word: a service must announce
        // markup to use it.
        if (caps && std::ranges::find(*caps, "body-markup") != caps->end())
            body = escape_body_markup(body);
    }

    const std::string app_name = valid_utf8(notification.app_name);
    const std::string app_icon = valid_utf8(notification.app_icon);
    const std::string summary = valid_utf8(notification.summary);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, type_of("as"));
    for (const auto& [key, label] : notification.actions) {
        g_variant_builder_add(&actions, "s", valid_utf8(key).c_str());
        g_variant_builder_add(&actions, "s", valid_utf8(label).c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, type_of("a{sv}"));
    if (notification.suppress_sound)
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (!notification.desktop_entry.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(valid_utf8(notification.desktop_entry).c_str()));
    }
    GVariant* arguments = g_variant_new(
        "(susssasa{sv}i)", app_name.c_str(), guint32{notification.replaces_id}, app_icon.c_str(),
        summary.c_str(), body.c_str(), &actions, &hints, gint32{-1});
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service_name, service_path, service_interface, "Notify", arguments, type_of("(u)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &raw_error);
    gobj::OwnedError failure(raw_error);
    if (reply == nullptr) {
        if (means_no_service(remote_error_name(failure.get()))) return Sent{};
        return fail("the notification was not shown: " + error_text(failure.get()));
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return Sent{id};
}

Status NotificationsClient::close(std::uint32_t id) {
    std::string error;
    GDBusConnection* bus = connection(&error);
    if (bus == nullptr) return fail(error);
    GError* raw_error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service_name, service_path, service_interface,
                                    "CloseNotification", g_variant_new("(u)", guint32{id}), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &raw_error);
    gobj::OwnedError failure(raw_error);
    if (reply == nullptr)
        return fail("could not close the notification: " + error_text(failure.get()));
    g_variant_unref(reply);
    return ok();
}

}  // namespace vt
