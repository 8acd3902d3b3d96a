// Sim: folders chosen by the test; either may be made unavailable.
#pragma once

#include "platform/paths.hpp"

namespace vt::sim {

class SimPaths final : public Paths {
public:
    SimPaths() = default;
    SimPaths(std::optional<std::filesystem::path> settings,
             std::optional<std::filesystem::path> local)
        : settings_(std::move(settings)), local_(std::move(local)) {}

    std::optional<std::filesystem::path> settings_folder() override { return settings_; }
    std::optional<std::filesystem::path> local_data_folder() override { return local_; }

    std::optional<std::filesystem::path> settings_;
    std::optional<std::filesystem::path> local_;
};

}  // namespace vt::sim
