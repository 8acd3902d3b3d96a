/*
 * Sims for autostart, link opening and notifications: each records what the core asks and fails
 * when its switch is set. Only the notifier guards its state with a mutex.
 */
#include "platform/sim/sim_desktop.hpp"

#include <utility>

namespace vt::sim {

Status SimAutostart::enable() {
    // A failed change leaves registered and registrations untouched.
    if (fail_change) return fail("autostart entry could not be written");
    registered = true;
    // Set, not incremented, so enabling twice still leaves one entry.
    registrations = 1;
    return ok();
}

Status SimAutostart::disable() {
    if (fail_change) return fail("autostart entry could not be removed");
    registered = false;
    registrations = 0;
    return ok();
}

Result<bool> SimAutostart::is_enabled() {
    if (fail_read) return fail("autostart entry could not be read");
    return registered;
}

Status SimUrlOpener::open_url(std::string_view url) {
    // A refused link is not recorded.
    if (refuse) return fail("no handler for this link");
    opened.emplace_back(url);
    return ok();
}

Status SimNotifier::notify(std::string_view title, std::string_view body) {
    std::lock_guard<std::mutex> held(mutex_);
    if (fail) return vt::fail("notification failed");
    shown_.push_back(std::string(title) + "|" + std::string(body));
    return ok();
}

void SimNotifier::set_action_listener(std::function<void(const NotificationAction&)> listener) {
    std::lock_guard<std::mutex> held(mutex_);
    listener_ = std::move(listener);
}

bool SimNotifier::report_action(const NotificationAction& action) {
    // The listener is copied under the lock and called after releasing it, so it may call notify
    // or set_action_listener without deadlocking.
    std::function<void(const NotificationAction&)> listener;
    {
        std::lock_guard<std::mutex> held(mutex_);
        listener = listener_;
    }
    if (!listener) return false;
    listener(action);
    return true;
}

std::vector<std::string> SimNotifier::notifications() {
    std::lock_guard<std::mutex> held(mutex_);
    return shown_;
}

}  // namespace vt::sim
