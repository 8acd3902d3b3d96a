#include "platform/linux/linux_process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace vt {

namespace {

std::optional<ProcessId> number(std::string_view text) {
    ProcessId value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The stat file is small; one read gets all of it.
std::optional<std::string> read_stat(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    auto got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
}

}  // namespace

std::optional<ProcessId> parent_from_stat(std::string_view stat) {
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields
    // start after the last ")".
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = stat.substr(close + 1);
    // " S 1234 ..."
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    rest.remove_prefix(3);
    return number(rest.substr(0, rest.find(' ')));
}

std::optional<ProcessParents> LinuxProcessTree::snapshot() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    ProcessParents parents;
    while (const dirent* entry = ::readdir(proc)) {
        auto pid = number(entry->d_name);
        if (!pid) continue;
        // A process that ended since the listing is simply not in the tree.
        auto stat = read_stat("/proc/" + std::string(entry->d_name) + "/stat");
        if (!stat) continue;
        if (auto parent = parent_from_stat(*stat)) parents.emplace(*pid, *parent);
    }
    ::closedir(proc);
    return parents;
}

ProcessId LinuxProcessTree::current_process_id() {
    return static_cast<ProcessId>(::getpid());
}

}  // namespace vt
