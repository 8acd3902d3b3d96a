// What another user of the machine can read: every path under a folder is tried as that
// user (a child process that has become them), so the folders' and files' modes, the
// ancestors' search rights and links all count, as they do for a real neighbour. Needs
// root, to become the other user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vt::testing {

// The nobody user of Debian.
inline constexpr uid_t other_user = 65534;

inline bool can_become_another_user() {
    return ::geteuid() == 0;
}

// Every path under `root` (and `root` itself) that `user` can open for reading; none when
// the check could not run.
inline std::optional<std::vector<std::filesystem::path>> readable_by(
    const std::filesystem::path& root, uid_t user = other_user) {
    std::vector<std::filesystem::path> paths{root};
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        paths.push_back(it->path());
    if (error) return std::nullopt;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        // Only system calls from here: the parent may have threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(2);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            int fd = ::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) continue;
            ::close(fd);
            const auto index = static_cast<std::uint32_t>(i);
            if (::write(report[1], &index, sizeof index) != sizeof index) ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::vector<std::filesystem::path> readable;
    std::uint32_t index = 0;
    while (::read(report[0], &index, sizeof index) == sizeof index)
        if (index < paths.size()) readable.push_back(paths[index]);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return readable;
}

}  // namespace vt::testing
