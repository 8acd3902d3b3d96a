#include "platform/linux/notifications_client.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/linux/gobject_helpers.hpp"

namespace vt {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// Nobody waits for the answer, so a service started on demand gets the bus's usual time.
constexpr int call_timeout_ms = 25000;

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

// The service's capabilities, or that nobody provides the service.
struct ServiceCapabilities {
    bool no_service = false;
    std::vector<std::string> names;
};

struct NotificationsClient::State : std::enable_shared_from_this<State> {
    State(std::string address, Handlers on)
        : bus_address(std::move(address)), handlers(std::move(on)) {}

    std::string bus_address;
    Handlers handlers;
    gobj::Ref<GCancellable> cancellable{g_cancellable_new()};
    bool ended = false;  // the client is gone: answers still coming are dropped

    GDBusConnection* bus = nullptr;
    bool connecting = false;
    std::vector<std::function<void(GDBusConnection*)>> waiting_for_bus;
    unsigned subscription = 0;
    unsigned name_watch = 0;
    gulong closed_handler = 0;

    // The service's capabilities are asked once per service process: a new owner of the
    // name (the service restarted, or another took over) may differ, so they are asked again.
    std::string owner;  // as the name watch last reported it; empty while none
    std::optional<std::vector<std::string>> capabilities;
    std::string capabilities_owner;
    bool asking_capabilities = false;
    bool capabilities_wanted = false;  // asked for once: asked again for each new owner
    std::vector<std::function<void(const ServiceCapabilities&)>> waiting_for_capabilities;

    void with_bus(std::function<void(GDBusConnection*)> then);
    void connected(GDBusConnection* made);
    void drop_bus();
    void with_capabilities(std::function<void(const ServiceCapabilities&)> then);
    void ask_capabilities();
    void answered_capabilities(GDBusMessage* reply);
    void send_notify(const DesktopNotification& notification, std::string body, SentHandler sent);
    void shut_down();
};

namespace {

// One asynchronous call: keeps the client's state alive until GIO calls back, which it
// always does, also for a call cancelled because the client went away.
struct Step {
    std::shared_ptr<NotificationsClient::State> state;
    std::function<void(NotificationsClient::State&, GObject*, GAsyncResult*)> then;

    static void finish(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Step> step(static_cast<Step*>(data));
        step->then(*step->state, source, result);
    }
};

// What signal and name-watch callbacks hold: the state, if it is still there.
using StateRef = std::weak_ptr<NotificationsClient::State>;

void forget_state_ref(gpointer data) {
    delete static_cast<StateRef*>(data);
}

std::shared_ptr<NotificationsClient::State> live_state(gpointer data) {
    auto state = static_cast<StateRef*>(data)->lock();
    if (state && state->ended) return nullptr;
    return state;
}

}  // namespace

void NotificationsClient::State::with_bus(std::function<void(GDBusConnection*)> then) {
    if (bus != nullptr) return then(bus);
    waiting_for_bus.push_back(std::move(then));
    if (connecting) return;
    connecting = true;
    auto* step =
        new Step{shared_from_this(), [](State& self, GObject*, GAsyncResult* result) {
                     GError* raw_error = nullptr;
                     GDBusConnection* made =
                         self.bus_address.empty()
                             ? g_bus_get_finish(result, &raw_error)
                             : g_dbus_connection_new_for_address_finish(result, &raw_error);
                     gobj::OwnedError failure(raw_error);
                     if (self.ended) {
                         if (made != nullptr) g_object_unref(made);
                         return;
                     }
                     self.connected(made);
                 }};
    if (bus_address.empty()) {
        g_bus_get(G_BUS_TYPE_SESSION, cancellable.get(), Step::finish, step);
    } else {
        g_dbus_connection_new_for_address(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable.get(), Step::finish, step);
    }
}

void NotificationsClient::State::connected(GDBusConnection* made) {
    connecting = false;
    bus = made;  // null: no bus, so no service; the next call tries again
    if (bus != nullptr) {
        // Only the service's own signals: the bus matches the well-known name to its owner.
        subscription = g_dbus_connection_signal_subscribe(
            bus, service_name, service_interface, nullptr, service_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
               GVariant* parameters, gpointer data) {
                auto state = live_state(data);
                if (!state) return;
                auto& on = state->handlers;
                std::string_view signal(member);
                if (signal == "ActionInvoked" &&
                    g_variant_is_of_type(parameters, type_of("(us)")) && on.action_invoked) {
                    guint32 id = 0;
                    const gchar* action = nullptr;
                    g_variant_get(parameters, "(u&s)", &id, &action);
                    on.action_invoked(id, action);
                } else if (signal == "NotificationClosed" &&
                           g_variant_is_of_type(parameters, type_of("(uu)")) && on.closed) {
                    guint32 id = 0;
                    guint32 reason = 0;
                    g_variant_get(parameters, "(uu)", &id, &reason);
                    on.closed(id);
                }
            },
            new StateRef(weak_from_this()), forget_state_ref);
        name_watch = g_bus_watch_name_on_connection(
            bus, service_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar* name_owner, gpointer data) {
                auto state = live_state(data);
                if (!state) return;
                state->owner = name_owner;
                if (state->capabilities && state->capabilities_owner != state->owner)
                    state->capabilities.reset();
                // Asked before the first toast needs them, so that it need not wait.
                if (state->capabilities_wanted && !state->capabilities &&
                    !state->asking_capabilities)
                    state->ask_capabilities();
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto state = live_state(data);
                if (!state) return;
                state->owner.clear();
                state->capabilities.reset();
            },
            new StateRef(weak_from_this()), forget_state_ref);
        closed_handler = g_signal_connect_data(
            bus, "closed",
            reinterpret_cast<GCallback>(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                if (auto state = live_state(data)) state->drop_bus();
            }),
            new StateRef(weak_from_this()),
            [](gpointer data, GClosure*) { forget_state_ref(data); },
            static_cast<GConnectFlags>(0));
    }
    auto waiting = std::exchange(waiting_for_bus, {});
    for (auto& then : waiting) then(bus);
}

// The bus went away (a closed connection is never opened again): the next call makes a
// new one.
void NotificationsClient::State::drop_bus() {
    if (bus == nullptr) return;
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_bus_unwatch_name(name_watch);
    g_signal_handler_disconnect(bus, closed_handler);
    g_object_unref(bus);
    bus = nullptr;
    owner.clear();
    capabilities.reset();
}

void NotificationsClient::State::with_capabilities(
    std::function<void(const ServiceCapabilities&)> then) {
    capabilities_wanted = true;
    if (capabilities) return then(ServiceCapabilities{false, *capabilities});
    waiting_for_capabilities.push_back(std::move(then));
    if (!asking_capabilities) ask_capabilities();
}

void NotificationsClient::State::ask_capabilities() {
    if (bus == nullptr) return answered_capabilities(nullptr);
    asking_capabilities = true;
    // As a message rather than a call: its answer says which process gave it.
    gobj::Ref<GDBusMessage> message = gobj::adopt(g_dbus_message_new_method_call(
        service_name, service_path, service_interface, "GetCapabilities"));
    auto* step =
        new Step{shared_from_this(), [](State& self, GObject* source, GAsyncResult* result) {
                     GError* raw_error = nullptr;
                     GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(
                         gobj::as<GDBusConnection>(source), result, &raw_error);
                     gobj::OwnedError failure(raw_error);
                     gobj::Ref<GDBusMessage> owned = gobj::adopt(reply);
                     if (self.ended) return;
                     self.answered_capabilities(reply);
                 }};
    g_dbus_connection_send_message_with_reply(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                              call_timeout_ms, nullptr, cancellable.get(),
                                              Step::finish, step);
}

// reply: null when none came (no bus, a time-out, the bus closed).
void NotificationsClient::State::answered_capabilities(GDBusMessage* reply) {
    asking_capabilities = false;
    // A service that cannot say what it does is taken at its word: a service must announce
    // markup to use it. Only an answer from the service itself is kept.
    ServiceCapabilities found;
    std::string sender;
    if (reply != nullptr) {
        const gchar* from = g_dbus_message_get_sender(reply);
        sender = from != nullptr ? from : "";
        if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
            const gchar* name = g_dbus_message_get_error_name(reply);
            found.no_service = name != nullptr && means_no_service(name);
            if (!found.no_service) capabilities = std::vector<std::string>{};
        } else {
            GVariant* body = g_dbus_message_get_body(reply);
            if (body != nullptr && g_variant_is_of_type(body, type_of("(as)"))) {
                GVariantIter* iter = nullptr;
                g_variant_get(body, "(as)", &iter);
                const gchar* each = nullptr;
                while (g_variant_iter_next(iter, "&s", &each)) found.names.emplace_back(each);
                g_variant_iter_free(iter);
            }
            capabilities = found.names;
        }
        capabilities_owner = sender;
        // The name changed hands while the answer was on its way: it speaks for a process
        // that no longer shows the notifications.
        if (capabilities && !owner.empty() && owner != sender) capabilities.reset();
    }
    auto waiting = std::exchange(waiting_for_capabilities, {});
    for (auto& then : waiting) then(found);
}

void NotificationsClient::State::send_notify(const DesktopNotification& notification,
                                             std::string body, SentHandler sent) {
    if (bus == nullptr) return sent(Sent{});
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
    auto* step = new Step{
        shared_from_this(),
        [sent = std::move(sent)](State& self, GObject* source, GAsyncResult* result) {
            GError* raw_error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(gobj::as<GDBusConnection>(source),
                                                            result, &raw_error);
            gobj::OwnedError failure(raw_error);
            if (self.ended) {
                if (reply != nullptr) g_variant_unref(reply);
                return;
            }
            if (reply == nullptr) {
                if (means_no_service(remote_error_name(failure.get()))) return sent(Sent{});
                return sent(fail("the notification was not shown: " + error_text(failure.get())));
            }
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            sent(Sent{id});
        }};
    g_dbus_connection_call(bus, service_name, service_path, service_interface, "Notify", arguments,
                           type_of("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                           cancellable.get(), Step::finish, step);
}

void NotificationsClient::State::shut_down() {
    ended = true;
    g_cancellable_cancel(cancellable.get());
    drop_bus();
    waiting_for_bus.clear();
    waiting_for_capabilities.clear();
}

NotificationsClient::NotificationsClient(std::string bus_address, Handlers handlers)
    : state_(std::make_shared<State>(std::move(bus_address), std::move(handlers))) {}

NotificationsClient::~NotificationsClient() {
    state_->shut_down();
}

void NotificationsClient::notify(const DesktopNotification& notification, bool check_body_markup,
                                 SentHandler sent) {
    state_->with_bus([state = state_, notification, check_body_markup,
                      sent = std::move(sent)](GDBusConnection* bus) mutable {
        if (bus == nullptr) return sent(Sent{});
        std::string body = valid_utf8(notification.body);
        if (!check_body_markup)
            return state->send_notify(notification, std::move(body), std::move(sent));
        state->with_capabilities(
            [state, notification, body = std::move(body),
             sent = std::move(sent)](const ServiceCapabilities& found) mutable {
                if (found.no_service) return sent(Sent{});
                // A service that reads bodies as markup would turn "<b>" bold and "&amp;" into "&".
                if (std::ranges::find(found.names, "body-markup") != found.names.end())
                    body = escape_body_markup(body);
                state->send_notify(notification, std::move(body), std::move(sent));
            });
    });
}

void NotificationsClient::close(std::uint32_t id) {
    state_->with_bus([id](GDBusConnection* bus) {
        // Nobody needs the answer, so none is asked for.
        if (bus == nullptr) return;
        g_dbus_connection_call(bus, service_name, service_path, service_interface,
                               "CloseNotification", g_variant_new("(u)", guint32{id}), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr, nullptr);
    });
}

}  // namespace vt
