// Sim: an installer launcher that records every request and answers as the test says
// (by default it refuses with "launch-failed").
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/installer_launcher.hpp"

namespace vt::sim {

class SimInstallerLauncher final : public InstallerLauncher {
public:
    InstallerLaunch launch_installer(const InstallerLaunchRequest& request) override {
        std::lock_guard<std::mutex> held(mutex_);
        requests_.push_back(request);
        return answer;
    }

    std::vector<InstallerLaunchRequest> requests() {
        std::lock_guard<std::mutex> held(mutex_);
        return requests_;
    }

    InstallerLaunch answer = std::unexpected(std::string("launch-failed"));

private:
    std::mutex mutex_;
    std::vector<InstallerLaunchRequest> requests_;
};

}  // namespace vt::sim
