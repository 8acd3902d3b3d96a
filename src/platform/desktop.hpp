// Ports: the small desktop services — start at sign-in, opening a link with the system's
// handler, and desktop notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vt {

// Registers this executable to start at the user's sign-in with "--autostarted".
class Autostart {
public:
    virtual ~Autostart() = default;
    [[nodiscard]] virtual Status enable() = 0;
    [[nodiscard]] virtual Status disable() = 0;
    [[nodiscard]] virtual Result<bool> is_enabled() = 0;
};

// Hands a link to the desktop's default handler for its scheme; does not wait for it.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    [[nodiscard]] virtual Status open_url(std::string_view url) = 0;
};

// An action the user took on one of the Notifier's notifications: the action's id ("tap"
// for a click on the notification itself) and the id of the notification record it came
// from, when the desktop says which.
struct NotificationAction {
    std::string action;
    std::optional<std::int32_t> notification_id;
};

// Plain desktop notifications (title and body), e.g. start-up warnings.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Does not wait for the desktop to show it: a success means the desktop was asked.
    [[nodiscard]] virtual Status notify(std::string_view title, std::string_view body) = 0;
    // Who hears of actions on these notifications, from whatever thread reports them.
    virtual void set_action_listener(std::function<void(const NotificationAction&)> listener) = 0;
};

}  // namespace vt
