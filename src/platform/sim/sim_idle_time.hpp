// Sim: an idle time the test sets.
#pragma once

#include <chrono>
#include <optional>

#include "platform/idle_time.hpp"

namespace vt::sim {

class SimIdleTime final : public IdleTime {
public:
    std::optional<std::chrono::milliseconds> since_last_input() override { return idle; }

    std::optional<std::chrono::milliseconds> idle = std::chrono::milliseconds(0);
};

}  // namespace vt::sim
