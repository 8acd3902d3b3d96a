#include "platform/linux/linux_installer_launcher.hpp"

namespace vt {

InstallerLaunch LinuxInstallerLauncher::launch_installer(const InstallerLaunchRequest&) {
    // Refusing is the safe answer while no launch can vouch for the file it starts.
    return std::unexpected(std::string("launch-failed"));
}

}  // namespace vt
