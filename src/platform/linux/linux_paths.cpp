#include "platform/linux/linux_paths.hpp"

#include <cstdlib>
#include <string_view>

namespace vt {
namespace {

std::optional<std::filesystem::path> xdg_home(const char* variable, std::string_view fallback) {
    // The base directory rules: a relative value is invalid and must be ignored.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home) / fallback;
}

std::optional<std::filesystem::path> joined(std::optional<std::filesystem::path> base,
                                            std::string_view identifier) {
    if (!base) return std::nullopt;
    return *base / identifier;
}

}  // namespace

std::optional<std::filesystem::path> xdg_config_home() {
    return xdg_home("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> xdg_data_home() {
    return xdg_home("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> LinuxPaths::settings_folder() {
    return joined(xdg_config_home(), identifier_);
}

std::optional<std::filesystem::path> LinuxPaths::local_data_folder() {
    return joined(xdg_data_home(), identifier_);
}

}  // namespace vt
