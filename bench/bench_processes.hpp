// What the whole-shell benchmarks share: the process tree a program started, read from the
// parent links in /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vt::bench {

// The fields of /proc/PID/stat after the command name, which may hold blanks and
// parentheses; empty when the process is gone.
inline std::vector<std::string> stat_fields(const std::string& path) {
    std::ifstream stat(path);
    std::string line;
    std::vector<std::string> fields;
    if (!std::getline(stat, line)) return fields;
    auto close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// The process and everything it started.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* item = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(item->d_name, &end, 10);
            if (end == item->d_name || *end != '\0') continue;
            auto fields = stat_fields("/proc/" + std::string(item->d_name) + "/stat");
            if (fields.size() < 2) continue;  // state, parent, ...
            children.emplace(static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10)),
                             static_cast<pid_t>(pid));
        }
        closedir(proc);
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto at = first; at != last; ++at) tree.push_back(at->second);
    }
    return tree;
}

}  // namespace vt::bench
