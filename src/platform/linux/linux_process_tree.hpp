// Linux adapter: the process tree read from /proc (the parent of each process from its
// stat file).
#pragma once

#include <string_view>

#include "platform/process_tree.hpp"

namespace vt {

class LinuxProcessTree final : public ProcessTree {
public:
    std::optional<ProcessParents> snapshot() override;
    ProcessId current_process_id() override;
};

// The parent process id in the text of /proc/<pid>/stat; none when the text is not one.
std::optional<ProcessId> parent_from_stat(std::string_view stat);

}  // namespace vt
