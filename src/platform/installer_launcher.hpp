// Port: starting a staged installer, after which the shell ends so that the installer can
// replace it. The adapter opens, re-checks and starts the very file that was verified; it
// answers with the started process or with the reason it refused (a fixed lower-case
// hyphenated text such as "launch-failed").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace vt {

struct InstallerLaunchRequest {
    std::filesystem::path installer;  // the staged installer
    std::string version;              // the staged version's text
    bool security = false;
    std::string key_label;
    std::uint64_t signed_timestamp = 0;
    std::string running_version;
    std::string ring;    // the ring in effect now, at install time
    std::string target;  // "production" or "staging"
    std::filesystem::path local_data_folder;
};

struct InstallerLaunched {
    std::uint64_t process_id = 0;
};

// The refusal is the install refusal reason.
using InstallerLaunch = std::expected<InstallerLaunched, std::string>;

class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;
    // Runs on the update cycle thread with no shared section held; may take a while.
    virtual InstallerLaunch launch_installer(const InstallerLaunchRequest& request) = 0;
};

}  // namespace vt
