#include "platform/linux/linux_toasts.hpp"

#include <utility>

namespace vt {

// One notification asked of the service, from the ask until it is closed.
struct LinuxToasts::Notification {
    Key key;
    std::uint32_t id = 0;  // the service's, once it has answered
    bool close_asked = false;
    std::weak_ptr<Toast> toast;  // its click handler, while somebody holds the toast
};

struct LinuxToasts::Toast final : ShownToast {
    std::shared_ptr<Notification> notification;
    std::function<void()> activated;
};

LinuxToasts::LinuxToasts(AppIdentity app, std::string bus_address)
    : app_(std::move(app)),
      client_(std::move(bus_address),
              NotificationsClient::Handlers{
                  .action_invoked = [this](std::uint32_t id,
                                           std::string_view action) { on_action(id, action); },
                  .closed = [this](std::uint32_t id) { on_closed(id); },
              }) {}

std::shared_ptr<ShownToast> LinuxToasts::show(const ToastContent& content,
                                              std::function<void()> activated, ShowDone done) {
    DesktopNotification desktop;
    desktop.app_name = app_.name;
    // The icon is named after the application, as its desktop entry names it.
    desktop.app_icon = app_.identifier;
    desktop.summary = content.title;
    desktop.body = content.body;
    desktop.actions = {{"default", std::string(open_label)}};
    desktop.suppress_sound = true;
    desktop.desktop_entry = app_.identifier;

    auto notification = std::make_shared<Notification>();
    notification->key = Key(content.tag, content.group);
    auto toast = std::make_shared<Toast>();
    toast->notification = notification;
    toast->activated = std::move(activated);
    notification->toast = toast;
    std::shared_ptr<Notification> replaced;
    {
        // The same tag and group again takes the place of the one shown before.
        std::lock_guard<std::mutex> held(mutex_);
        auto [it, added] = by_tag_.try_emplace(notification->key, notification);
        if (!added) {
            replaced = std::exchange(it->second, notification);
            if (replaced->id != 0) {
                desktop.replaces_id = replaced->id;
                by_id_.erase(replaced->id);
            }
        }
    }
    // One still unanswered cannot be replaced by its id: it goes once it has one.
    if (replaced && replaced->id == 0) close(replaced);

    client_.notify(
        desktop, true,
        [this, notification, done = std::move(done)](Result<NotificationsClient::Sent> sent) {
            on_sent(notification, std::move(sent), done);
        });
    return toast;
}

void LinuxToasts::on_sent(const std::shared_ptr<Notification>& notification,
                          Result<NotificationsClient::Sent> sent, const ShowDone& done) {
    bool close_now = false;
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (sent && sent->id) {
            notification->id = *sent->id;
            close_now = notification->close_asked;
            if (!close_now) by_id_[notification->id] = notification;
        }
        if (!sent || !sent->id || close_now) {
            auto it = by_tag_.find(notification->key);
            if (it != by_tag_.end() && it->second == notification) by_tag_.erase(it);
        }
    }
    // Hidden or taken back before the service answered: it goes as soon as it is named.
    if (close_now) client_.close(notification->id);
    if (!sent) return done(fail(sent.error()));
    done(sent->id ? ToastDelivery::shown : ToastDelivery::no_service);
}

void LinuxToasts::close(const std::shared_ptr<Notification>& notification) {
    std::uint32_t id = 0;
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (notification->close_asked) return;
        notification->close_asked = true;
        id = notification->id;
        if (id == 0) return;  // closed when the service names it
        by_id_.erase(id);
        auto it = by_tag_.find(notification->key);
        if (it != by_tag_.end() && it->second == notification) by_tag_.erase(it);
    }
    client_.close(id);
}

Status LinuxToasts::hide(ShownToast& toast) {
    close(dynamic_cast<Toast&>(toast).notification);
    return ok();
}

Status LinuxToasts::remove_from_history(std::string_view tag, std::string_view group) {
    std::shared_ptr<Notification> notification;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = by_tag_.find(Key(tag, group));
        if (it == by_tag_.end()) return ok();  // never shown, already closed or gone
        notification = it->second;
    }
    close(notification);
    return ok();
}

void LinuxToasts::on_action(std::uint32_t id, std::string_view action) {
    if (action != "default") return;
    std::shared_ptr<Toast> toast;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = by_id_.find(id);
        if (it != by_id_.end()) toast = it->second->toast.lock();
    }
    // Nobody holds the toast any more: its click does nothing, as its handler went with it.
    if (toast && toast->activated) toast->activated();
}

void LinuxToasts::on_closed(std::uint32_t id) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    auto notification = it->second;
    by_id_.erase(it);
    // Closed by the user or the service: there is nothing left to close.
    notification->close_asked = true;
    auto tagged = by_tag_.find(notification->key);
    if (tagged != by_tag_.end() && tagged->second == notification) by_tag_.erase(tagged);
}

}  // namespace vt
