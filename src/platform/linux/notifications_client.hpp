// Linux adapter plumbing: one client of org.freedesktop.Notifications, the desktop
// notification service, on the session bus (or a bus given by address). It sends Notify and
// CloseNotification, reads the service's capabilities and hands the ActionInvoked and
// NotificationClosed signals to its owner. Shared by the notifier and the message toasts.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

typedef struct _GDBusConnection GDBusConnection;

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

class NotificationsClient {
public:
    // The handlers run on the main context of the thread that first reached the bus.
    struct Handlers {
        std::function<void(std::uint32_t id, std::string_view action)> action_invoked;
        std::function<void(std::uint32_t id)> closed;
    };

    // bus_address: empty for the user's session bus.
    NotificationsClient(std::string bus_address, Handlers handlers);
    ~NotificationsClient();
    NotificationsClient(const NotificationsClient&) = delete;
    NotificationsClient& operator=(const NotificationsClient&) = delete;

    // What Notify did.
    struct Sent {
        // The service's id for the notification; none when there is no service to show it
        // (no bus, or nobody owns the name and nobody can be started for it).
        std::optional<std::uint32_t> id;
    };
    // Blocks for the service's answer (a few seconds at most); call on the main thread.
    [[nodiscard]] Result<Sent> notify(const DesktopNotification& notification,
                                      bool check_body_markup);
    [[nodiscard]] Status close(std::uint32_t id);

private:
    // The connection, made and subscribed on first use; null with the reason when it
    // cannot be made.
    GDBusConnection* connection(std::string* error);
    [[nodiscard]] Result<std::vector<std::string>> capabilities(GDBusConnection* bus);

    std::string bus_address_;
    Handlers handlers_;
    std::mutex mutex_;
    GDBusConnection* bus_ = nullptr;
    unsigned subscription_ = 0;
};

}  // namespace vt
