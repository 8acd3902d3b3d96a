// Sim: start at sign-in, link opening and notifications, recorded for tests, each with a
// switch that makes it fail.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.hpp"

namespace vt::sim {

class SimAutostart final : public Autostart {
public:
    [[nodiscard]] Status enable() override;
    [[nodiscard]] Status disable() override;
    [[nodiscard]] Result<bool> is_enabled() override;

    bool registered = false;
    int registrations = 0;  // how many entries exist; a correct enable never makes two
    bool fail_change = false;
    bool fail_read = false;
};

class SimUrlOpener final : public UrlOpener {
public:
    [[nodiscard]] Status open_url(std::string_view url) override;
    std::vector<std::string> opened;
    bool refuse = false;
};

class SimNotifier final : public Notifier {
public:
    [[nodiscard]] Status notify(std::string_view title, std::string_view body) override;
    void set_action_listener(std::function<void(const NotificationAction&)> listener) override;
    std::vector<std::string> notifications();  // "title|body"
    // The desktop reports an action; false when nobody listens.
    bool report_action(const NotificationAction& action);
    bool fail = false;

private:
    std::mutex mutex_;
    std::vector<std::string> shown_;
    std::function<void(const NotificationAction&)> listener_;
};

}  // namespace vt::sim
