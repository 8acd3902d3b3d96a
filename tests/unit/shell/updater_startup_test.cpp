#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/shell.hpp"
#include "tray/tray_state.hpp"
#include "updates/update_channel.hpp"

namespace vt {
namespace {

// Step 16 over the sim desktop: the check task's first check goes to the task runtime at
// once, the update cycle thread starts after it, and the exit stops both.
struct UpdaterAtStartUp : ::testing::Test {
    sim::SimPlatform sim;
    std::unique_ptr<WorkerPool> pool = std::make_unique<WorkerPool>(1);
    std::unique_ptr<Shell> shell =
        std::make_unique<Shell>(sim.platform(), std::vector<std::string_view>{"vt"}, *pool);

    // Runs every check handed to the runtime so far; the shell takes no more work after.
    void drain() { pool.reset(); }
    ~UpdaterAtStartUp() override {
        pool.reset();
        shell.reset();
    }
};

TEST_F(UpdaterAtStartUp, FirstCheckAtOnceThenTheCycleThread) {
    ASSERT_TRUE(shell->start());
    auto names = sim.threads.spawned();
    auto wait = std::find(names.begin(), names.end(), "update-check-wait");
    ASSERT_NE(wait, names.end());
    ASSERT_NE(wait + 1, names.end());
    EXPECT_EQ(*(wait + 1), "update-cycle");

    sim::SimHttpReply no_content;
    no_content.status = 204;
    sim.http.script(no_content);
    ASSERT_TRUE(sim.threads.run("update-check-wait"));
    drain();
    auto requests = sim.http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, manifest_url(build_update_target(), ReleaseRing::stable));
    EXPECT_EQ(shell->context().state.update_check.snapshot().update_check, "up-to-date");
}

TEST_F(UpdaterAtStartUp, ExitStopsTheTaskAndTheCycle) {
    ASSERT_TRUE(shell->start());
    sim.webview.exit(0);
    ASSERT_TRUE(sim.threads.run("update-check-wait"));
    drain();
    EXPECT_TRUE(sim.http.requests().empty());
    EXPECT_FALSE(shell->context().state.update_check.snapshot().update_check);
    // The cycle thread's loop ends instead of sleeping on.
    ASSERT_TRUE(sim.threads.run("update-cycle"));
}

// The tray's update entry asks for the install as install_update does.
TEST_F(UpdaterAtStartUp, TrayUpdateEntryRequestsTheInstall) {
    ASSERT_TRUE(shell->start());
    auto& cx = shell->context();
    cx.state.staged_update.with([](StagedUpdateSection& s) {
        s.staged = StagedUpdate{"1.4.0", "/staged/installer", "v1", 1, false, 0};
    });
    refresh_tray(cx);
    sim.tray.choose(tray_icon_id, "update");
    EXPECT_TRUE(cx.state.staged_update.snapshot().clicked);
}

}  // namespace
}  // namespace vt
