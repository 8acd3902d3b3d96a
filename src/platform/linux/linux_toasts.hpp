// Linux adapter: message toasts as desktop notifications through org.freedesktop.Notifications.
// Each toast is silent ("suppress-sound"), names the application's desktop entry and icon,
// shows its texts as plain text and opens on its "default" action. The service knows no tags
// or groups, so this adapter remembers which notification each tag and group was shown as:
// taking a toast out of the history closes that notification, even when nobody holds the
// toast's object any more. Nothing waits on the service: a toast hidden before the service
// has answered is closed as soon as its answer names it, and each is closed once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/linux/linux_paths.hpp"
#include "platform/linux/notifications_client.hpp"
#include "platform/toasts.hpp"

namespace vt {

class LinuxToasts final : public MessageToasts {
public:
    // bus_address: the D-Bus to reach the service on; empty for the user's session bus.
    explicit LinuxToasts(AppIdentity app, std::string bus_address = {});

    // Call these three from the thread whose main loop the service's answers reach (the
    // main thread); `done` runs there.
    [[nodiscard]] std::shared_ptr<ShownToast> show(const ToastContent& content,
                                                   std::function<void()> activated,
                                                   ShowDone done) override;
    [[nodiscard]] Status hide(ShownToast& toast) override;
    [[nodiscard]] Status remove_from_history(std::string_view tag, std::string_view group) override;

    // The label of the action a click on a toast invokes, where the service shows one.
    static constexpr std::string_view open_label = "Open";

private:
    struct Toast;
    struct Notification;
    using Key = std::pair<std::string, std::string>;  // tag and group

    void on_sent(const std::shared_ptr<Notification>& notification,
                 Result<NotificationsClient::Sent> sent, const ShowDone& done);
    void close(const std::shared_ptr<Notification>& notification);
    void on_action(std::uint32_t id, std::string_view action);
    void on_closed(std::uint32_t id);

    AppIdentity app_;
    std::mutex mutex_;
    // The notifications asked for and not closed, by our tag and group; those the service
    // has answered also by its id.
    std::map<std::uint32_t, std::shared_ptr<Notification>> by_id_;
    std::map<Key, std::shared_ptr<Notification>> by_tag_;
    NotificationsClient client_;  // last: its signals reach the maps above
};

}  // namespace vt
