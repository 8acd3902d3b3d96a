#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "config/settings.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/shell.hpp"
#include "support/temp_folder.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

// Steps 10 and 11 over real files: the ring from ring.json, then the previous version and
// the last install attempt, judged against this build's version.
struct UpdateRecordsAtStartUp : ::testing::Test {
    testing::TempFolder temp;
    // One simulated desktop a start, as each start is a new process; the files carry over.
    std::vector<std::unique_ptr<sim::SimPlatform>> desktops;
    WorkerPool pool{1};

    UpdateRecordsAtStartUp() {
        fs::create_directories(temp / "config");
        fs::create_directories(temp / "data" / "updates");
        testing::write_bytes(temp / "data" / "updates" / "staged.run", "installer");
    }

    std::string start() {
        auto& desktop = *desktops.emplace_back(std::make_unique<sim::SimPlatform>());
        desktop.paths.settings_ = temp / "config";
        desktop.paths.local_ = temp / "data";
        auto shell =
            std::make_unique<Shell>(desktop.platform(), std::vector<std::string_view>{"vt"}, pool);
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(shell->startup().run(shell->context()));
        std::string said = ::testing::internal::GetCapturedStderr();
        ring = shell->context().state.ring.snapshot();
        previous = shell->context().state.previous_version.snapshot().previous_version;
        report = shell->context().state.update_events.snapshot().install_attempt;
        events = shell->context().state.update_events.snapshot().events;
        return said;
    }

    RingSection ring;
    std::optional<std::string> previous;
    std::optional<InstallAttemptReport> report;
    std::deque<UpdateEvent> events;
};

TEST_F(UpdateRecordsAtStartUp, AnInstalledUpdateIsReportedOnceAndItsFilesCleared) {
    ASSERT_EQ(config::build_version(), "0.2.2");
    testing::write_bytes(temp / "config" / "ring.json", R"({"learntAt":1714000000,"ring":"beta"})");
    testing::write_bytes(temp / "config" / "last-version.txt", "0.2.1");
    testing::write_bytes(temp / "data" / "install-attempt.json",
                         R"({"from":"0.2.1","to":"0.2.2","ring":"beta","target":"production",)"
                         R"("security":false,"at":1714000100})");

    const std::string said = start();
    EXPECT_NE(said.find("[updater] last install attempt: installed\n"), std::string::npos) << said;
    EXPECT_EQ(ring.ring, ReleaseRing::beta);
    EXPECT_EQ(ring.learnt_at, 1714000000u);
    EXPECT_EQ(previous, "0.2.1");
    EXPECT_EQ(report, (InstallAttemptReport{"installed", "0.2.2"}));
    // ... and queued for the page as an update event named after the outcome.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "installed");
    EXPECT_EQ(events[0].event_class, "installed");
    EXPECT_EQ(events[0].version, "0.2.2");
    EXPECT_EQ(events[0].ring, "beta");
    EXPECT_FALSE(fs::exists(temp / "data" / "install-attempt.json"));
    EXPECT_FALSE(fs::exists(temp / "data" / "updates"));
    EXPECT_EQ(testing::file_bytes(temp / "config" / "last-version.txt"), "0.2.2");

    // The next start has nothing left to judge; the previous version is gone as well,
    // because last-version.txt now holds this version.
    const std::string again = start();
    EXPECT_EQ(again.find("[updater]"), std::string::npos) << again;
    EXPECT_EQ(report, std::nullopt);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(previous, std::nullopt);
}

TEST_F(UpdateRecordsAtStartUp, AFirstRunSaysNothingAndKeepsTheDefaults) {
    const std::string said = start();
    EXPECT_EQ(said.find("[updater]"), std::string::npos) << said;
    EXPECT_EQ(ring.ring, ReleaseRing::stable);
    EXPECT_EQ(ring.learnt_at, 0u);
    EXPECT_EQ(previous, std::nullopt);
    EXPECT_EQ(report, std::nullopt);
    EXPECT_TRUE(fs::exists(temp / "data" / "updates" / "staged.run"));
    EXPECT_EQ(testing::file_bytes(temp / "config" / "last-version.txt"), "0.2.2");
}

}  // namespace
}  // namespace vt
