// Linux adapters for the small desktop services: start at sign-in as an XDG autostart
// entry, opening links with GIO's default handler, and desktop notifications through
// org.freedesktop.Notifications.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.hpp"
#include "platform/linux/linux_paths.hpp"
#include "platform/linux/notifications_client.hpp"

namespace vt {

// The running executable's own path; none when it cannot be read.
std::optional<std::filesystem::path> running_executable();

// One argument of an Exec key, quoted and escaped as the Desktop Entry rules ask (the
// quoting rules first, then the string value's own escapes, and "%" doubled).
[[nodiscard]] Result<std::string> desktop_exec_argument(std::string_view argument);

// The whole entry, named `app_name`, that starts `executable` with "--autostarted" at
// sign-in.
[[nodiscard]] Result<std::string> autostart_entry(const std::filesystem::path& executable,
                                                  std::string_view app_name);

// "$XDG_CONFIG_HOME/autostart/<identifier>.desktop"; none without a config folder.
std::optional<std::filesystem::path> autostart_entry_path(std::string_view identifier);

class LinuxAutostart final : public Autostart {
public:
    // `executable` is what the entry starts: this program by default.
    explicit LinuxAutostart(AppIdentity app,
                            std::optional<std::filesystem::path> executable = running_executable());

    // Writes the entry beside itself first and renames it into place, so a session that
    // starts meanwhile reads either no entry or a whole one.
    [[nodiscard]] Status enable() override;
    // Removes the entry; having none is success (a folder in its place is left alone).
    [[nodiscard]] Status disable() override;
    // The entry exists, is a regular file and is not switched off (Hidden=true, or the
    // X-GNOME-Autostart-enabled=false that desktop settings write).
    [[nodiscard]] Result<bool> is_enabled() override;

private:
    AppIdentity app_;
    std::optional<std::filesystem::path> executable_;
};

class LinuxUrlOpener final : public UrlOpener {
public:
    [[nodiscard]] Status open_url(std::string_view url) override;
};

// Start-up warnings and other plain notifications. A click on one (its "default" action)
// reaches the action listener as "tap" with the notification's record id. Those ids count
// down from -1: a warning is never a message, and a toast id is always positive, so a tap on
// a warning can never open a message by sharing its number.
class LinuxNotifier final : public Notifier {
public:
    // app_name: who the notifications are from. bus_address: the D-Bus to reach the
    // notification service on; empty for the user's session bus.
    explicit LinuxNotifier(std::string app_name, std::string bus_address = {});
    // Asks and returns at once (call it from the main thread, whose loop the answer
    // reaches); a tap works once the service has answered.
    [[nodiscard]] Status notify(std::string_view title, std::string_view body) override;
    void set_action_listener(std::function<void(const NotificationAction&)> listener) override;

private:
    void on_action(std::uint32_t id, std::string_view action);
    void on_closed(std::uint32_t id);

    std::string app_name_;
    std::mutex mutex_;
    std::function<void(const NotificationAction&)> listener_;
    std::map<std::uint32_t, std::int32_t> records_;  // service id -> record id
    std::int32_t last_record_ = 0;
    NotificationsClient client_;  // last: its signals reach the members above
};

}  // namespace vt
