// End-to-end support: org.freedesktop.Notifications on the session's private bus, as a
// notification daemon serves it, recording every notification the shell shows. It answers
// on a thread of its own, so a shell that notifies while the test is busy is never kept
// waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vt::e2e {

struct ShownNotification {
    std::string app_name;
    std::string summary;
    std::string body;
    std::uint32_t id = 0;  // what the service answered
    std::vector<std::string> actions;
};

class NotificationService {
public:
    // `capabilities` is what GetCapabilities answers ("body-markup": bodies are markup).
    NotificationService(const std::string& bus_address, std::vector<std::string> capabilities);
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // Empty once the service owns its name on the bus.
    const std::string& error() const;
    std::vector<ShownNotification> shown() const;
    // The user clicks the notification: ActionInvoked with "default", then its closing.
    void click(std::uint32_t id);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vt::e2e
