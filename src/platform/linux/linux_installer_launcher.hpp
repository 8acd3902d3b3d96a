// Linux adapter: the installer launch. Starting a staged installer safely (held open,
// re-verified, started from the held file and its identity confirmed) is not built yet,
// so every launch is refused with "launch-failed" and the shell keeps running.
#pragma once

#include "platform/installer_launcher.hpp"

namespace vt {

class LinuxInstallerLauncher final : public InstallerLauncher {
public:
    InstallerLaunch launch_installer(const InstallerLaunchRequest& request) override;
};

}  // namespace vt
