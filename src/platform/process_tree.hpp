// Port: who is whose parent among the running processes, so the shell can tell its own
// processes (and its web engine's, which it starts) from everybody else's.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace vt {

using ProcessId = std::uint32_t;
using ProcessParents = std::unordered_map<ProcessId, ProcessId>;

class ProcessTree {
public:
    virtual ~ProcessTree() = default;
    // The parent of every running process, taken at one moment; none when it cannot be read.
    virtual std::optional<ProcessParents> snapshot() = 0;
    virtual ProcessId current_process_id() = 0;
};

}  // namespace vt
