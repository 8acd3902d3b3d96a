// The updater's files over real folders: a settings folder and a local data folder in a
// fresh temporary folder, and a shell over the sim desktop that resolves to them.
#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/worker_pool.hpp"
#include "platform/sim/sim_platform.hpp"
#include "state/shell_context.hpp"
#include "support/temp_folder.hpp"

namespace vt::testing {

struct UpdaterFiles : ::testing::Test {
    TempFolder temp;
    std::filesystem::path settings = temp / "config";
    std::filesystem::path local = temp / "data";
    sim::SimPlatform sim;
    std::unique_ptr<WorkerPool> pool = std::make_unique<WorkerPool>(1);
    ShellContext shell{sim.platform(), {}, {}, *pool, false, {}};
    std::ostringstream diagnostics;

    UpdaterFiles() {
        sim.paths.settings_ = settings;
        sim.paths.local_ = local;
        std::filesystem::create_directories(settings);
        std::filesystem::create_directories(local);
    }
    ~UpdaterFiles() override { pool.reset(); }

    Paths& paths() { return sim.paths; }
    std::optional<std::string> settings_file(std::string_view name) const {
        return file_bytes(settings / name);
    }
    void put_settings_file(std::string_view name, std::string_view bytes) const {
        write_bytes(settings / name, bytes);
    }
};

}  // namespace vt::testing
