// Updates: starting the staged installer, and only if the very bytes about to run are the
// bytes just verified. The installer is held open without following links, read once into
// a sealed copy, verified again (Minisign, then the publisher check) on that copy, the
// attempt record is written, and that copy is started stopped and let run only once the
// new process is confirmed to be running it. The first failing step is the refusal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "platform/installer_launcher.hpp"
#include "platform/staged_installer.hpp"
#include "updates/verify_installer.hpp"

namespace vt {

// The installer's publisher signature, checked on the sealed bytes: none when it passes,
// otherwise its "authenticode-…" reason.
using PublisherCheck =
    std::function<std::optional<std::string>(std::span<const std::uint8_t> installer)>;

// What the installer is started with, after the program.
inline constexpr std::array<std::string_view, 3> installer_update_arguments{"/P", "/UPDATE", "/R"};

// The staged signature file is read up to this many bytes, never more.
inline constexpr std::size_t staged_signature_cap = 8192;

// The signature file of an installer: its extension replaced by "minisig".
std::filesystem::path staged_signature_path(const std::filesystem::path& installer);

// The folder two levels up from the installer (the staging folder above the version
// folder); none when the path has no such folder.
std::optional<std::filesystem::path> staging_folder_of(const std::filesystem::path& installer);

// An absolute path whose components (after the root) are none of "", "." or "..".
bool is_final_path(const std::filesystem::path& path);

// `folder`'s components are a proper prefix of `file`'s, compared exactly, and no
// component of `file` is "..".
bool lies_under(const std::filesystem::path& folder, const std::filesystem::path& file);

struct InstallerLaunchParts {
    StagedInstallerFiles& files;
    PublisherCheck publisher;
    Clock& clock;
    std::ostream& diagnostics;  // details of "launch-failed" and "staged-unreadable"
    std::span<const UpdateKey> keys = built_in_update_keys();
};

// Runs the launch: the started process, or the install refusal reason.
InstallerLaunch launch_staged_installer(const InstallerLaunchRequest& request,
                                        const InstallerLaunchParts& parts);

// The launch behind the launcher port that the update cycle calls.
class StagedInstallerLauncher final : public InstallerLauncher {
public:
    explicit StagedInstallerLauncher(InstallerLaunchParts parts) : parts_(std::move(parts)) {}
    InstallerLaunch launch_installer(const InstallerLaunchRequest& request) override {
        return launch_staged_installer(request, parts_);
    }

private:
    InstallerLaunchParts parts_;
};

}  // namespace vt
