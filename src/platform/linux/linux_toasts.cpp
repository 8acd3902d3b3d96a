#include "platform/linux/linux_toasts.hpp"

#include <utility>

namespace vt {

struct LinuxToasts::Toast final : ShownToast {
    std::uint32_t id = 0;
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

Result<std::shared_ptr<ShownToast>> LinuxToasts::show(const ToastContent& content,
                                                      std::function<void()> activated) {
    const auto key = std::make_pair(content.tag, content.group);
    DesktopNotification notification;
    notification.app_name = app_.name;
    // The icon is named after the application, as its desktop entry names it.
    notification.app_icon = app_.identifier;
    notification.summary = content.title;
    notification.body = content.body;
    notification.actions = {{"default", std::string(open_label)}};
    notification.suppress_sound = true;
    notification.desktop_entry = app_.identifier;
    {
        // The same tag and group again takes the place of the one shown before.
        std::lock_guard<std::mutex> held(mutex_);
        if (auto it = by_tag_.find(key); it != by_tag_.end()) notification.replaces_id = it->second;
    }
    auto sent = client_.notify(notification, true);
    if (!sent) return fail(sent.error());
    if (!sent->id) return std::shared_ptr<ShownToast>();

    auto toast = std::make_shared<Toast>();
    toast->id = *sent->id;
    toast->activated = std::move(activated);
    std::lock_guard<std::mutex> held(mutex_);
    by_id_[toast->id] = toast;
    by_tag_[key] = toast->id;
    return std::shared_ptr<ShownToast>(toast);
}

Status LinuxToasts::hide(ShownToast& toast) {
    return client_.close(dynamic_cast<Toast&>(toast).id);
}

Status LinuxToasts::remove_from_history(std::string_view tag, std::string_view group) {
    std::uint32_t id = 0;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = by_tag_.find(std::make_pair(std::string(tag), std::string(group)));
        if (it == by_tag_.end()) return ok();  // not shown, or already gone
        id = it->second;
    }
    return client_.close(id);
}

void LinuxToasts::on_action(std::uint32_t id, std::string_view action) {
    if (action != "default") return;
    std::shared_ptr<Toast> toast;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = by_id_.find(id);
        if (it != by_id_.end()) toast = it->second.lock();
    }
    // Nobody holds the toast any more: its click does nothing, as its handler went with it.
    if (toast && toast->activated) toast->activated();
}

void LinuxToasts::on_closed(std::uint32_t id) {
    std::lock_guard<std::mutex> held(mutex_);
    by_id_.erase(id);
    std::erase_if(by_tag_, [id](const auto& entry) { return entry.second == id; });
}

}  // namespace vt
