// Linux adapter: the per-user folders are the XDG configuration folder (settings, the
// counterpart of the roaming application data folder) and the XDG data folder (the local
// one), each joined with the application identifier.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "platform/paths.hpp"

namespace vt {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none without either.
std::optional<std::filesystem::path> xdg_config_home();
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none without either.
std::optional<std::filesystem::path> xdg_data_home();

// Makes `folder` a folder only its owner can enter: created with mode 0700 (with any missing
// parents, also 0700, as the XDG base directory rules ask), or, when it exists, tightened
// to 0700. A link to a folder is followed: the user may keep the folder elsewhere. Refused,
// and left as it is, when it is not a folder or belongs to another user.
Status make_private_folder(const std::filesystem::path& folder);

// How the desktop knows the application: its name, shown in menus and notifications, and
// its identifier, which names its folders and entries.
struct AppIdentity {
    std::string name;        // "Vellumtide Talk"
    std::string identifier;  // "ai.vellumtide.talk"
};

// Read from the environment each time, like every other resolution of these folders.
class LinuxPaths final : public Paths {
public:
    explicit LinuxPaths(std::string identifier) : identifier_(std::move(identifier)) {}
    std::optional<std::filesystem::path> settings_folder() override;
    std::optional<std::filesystem::path> local_data_folder() override;

private:
    std::string identifier_;
};

}  // namespace vt
