// Linux adapter plumbing: one client of org.freedesktop.Notifications, the desktop
// notification service, on the session bus (or a bus given by address). It sends Notify and
// CloseNotification, keeps the service's capabilities (asked once per service process) and
// hands the ActionInvoked and NotificationClosed signals to its owner. It never waits on the
// bus: every answer comes back later, so a slow or just-started service cannot stall the
// thread that asks. Shared by the notifier and the message toasts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vt {

// One notification as the service takes it. Texts are plain; `body` is escaped here when the
// service would read it as markup.
struct DesktopNotification {
    std::string app_name;
    std::string app_icon;
    std::string summary;
    std::string body;
    // Key and label pairs; the key "default" is a click on the notification itself.
    std::vector<std::pair<std::string, std::string>> actions;
    bool suppress_sound = false;
    std::string desktop_entry;  // the application's desktop entry name, without ".desktop"
    std::uint32_t replaces_id = 0;
};

// The text the service displays as `text` when it reads bodies as markup.
std::string escape_body_markup(std::string_view text);

// The D-Bus errors that mean nobody provides the service, rather than that it failed.
bool means_no_service(std::string_view dbus_error_name);

// Call from one thread only: the answers and the signals arrive on that thread's default
// main context (the GTK main loop, for the shell), never before the call has returned.
class NotificationsClient {
public:
    struct Handlers {
        std::function<void(std::uint32_t id, std::string_view action)> action_invoked;
        std::function<void(std::uint32_t id)> closed;
    };

    // bus_address: empty for the user's session bus. The connection is made on first use.
    NotificationsClient(std::string bus_address, Handlers handlers);
    // Answers still on their way are dropped: their handlers are not called.
    ~NotificationsClient();
    NotificationsClient(const NotificationsClient&) = delete;
    NotificationsClient& operator=(const NotificationsClient&) = delete;

    // What Notify did.
    struct Sent {
        // The service's id for the notification; none when there is no service to show it
        // (no bus, or nobody owns the name and nobody can be started for it).
        std::optional<std::uint32_t> id;
    };
    using SentHandler = std::function<void(Result<Sent>)>;

    // Asks the service to show the notification; `sent` runs once with its answer. With
    // `check_body_markup` the body is escaped for a service that reads bodies as markup,
    // as its capabilities say.
    void notify(const DesktopNotification& notification, bool check_body_markup, SentHandler sent);
    // Asks the service to close a notification; its answer is not awaited.
    void close(std::uint32_t id);

    // The client's insides, shared with the calls on their way.
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vt
