#include "platform/linux/linux_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

std::string failure(std::string_view what, const std::filesystem::path& path, int error) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Only owner bits: whatever WebKit or anyone else puts inside stays out of other users' reach.
constexpr mode_t private_mode = S_IRWXU;

}  // namespace

Status make_private_folder(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return fail("not an absolute path: " + folder.string());
    // Parents first, each made private only when made here; existing ones are the user's.
    std::filesystem::path partial;
    for (const auto& part : folder.parent_path()) {
        partial /= part;
        if (::mkdir(partial.c_str(), private_mode) != 0 && errno != EEXIST)
            return fail(failure("cannot make", partial, errno));
    }
    if (::mkdir(folder.c_str(), private_mode) != 0 && errno != EEXIST)
        return fail(failure("cannot make", folder, errno));
    // Made just now or long ago: checked and tightened through one descriptor, so that what
    // is checked is what is changed.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(failure("cannot open", folder, errno));
    struct stat info {};
    Status outcome = ok();
    if (::fstat(fd, &info) != 0) {
        outcome = fail(failure("cannot inspect", folder, errno));
    } else if (info.st_uid != ::geteuid()) {
        outcome = fail(folder.string() + " belongs to another user");
    } else if ((info.st_mode & 07777) != private_mode && ::fchmod(fd, private_mode) != 0) {
        outcome = fail(failure("cannot make private", folder, errno));
    }
    ::close(fd);
    return outcome;
}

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
