/*
 * Tests for set_release_ring. Each call answers the ring in effect as a JSON string, redraws the
 * tray icon only when the ring actually changes, and saves the ring to ring.json in the settings
 * folder. SetUp points the simulated settings path at a temporary folder and creates the tray icon
 * before any call, so that redraws can be counted through the icon's image_sets.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "commands/ring_command.hpp"
#include "support/temp_folder.hpp"
#include "tray/tray_state.hpp"

namespace vt {
namespace {

struct SetReleaseRing : testing::CommandFixture {
    testing::TempFolder temp;

    void SetUp() override {
        ASSERT_TRUE(register_ring_command(dispatcher));
        // This must be set before the first call so the save lands in the temporary folder.
        sim.paths.settings_ = temp.path();
        ASSERT_TRUE(create_tray_icon(shell));
    }
    // image_sets only grows, so the difference across one call gives that call's redraws.
    int tray_redraws() { return sim.tray.icon(tray_icon_id)->image_sets; }
};

TEST_F(SetReleaseRing, ReturnsTheRingInEffectAndRedrawsTheTrayOnlyOnAChange) {
    struct Case {
        std::string args;
        std::string result;
        int redraws;  // since the previous call
    };
    // Trace from stable: "beta" changes the ring (1 redraw); "beta" again changes nothing (0);
    // "Beta" is not taken as beta, so the answer is stable, which is a change (1); "" keeps stable
    // (0); "alpha" changes it (1).
    const std::vector<Case> cases{
        {R"({"ring":"beta"})", R"("beta")", 1},   {R"({"ring":"beta"})", R"("beta")", 0},
        {R"({"ring":"Beta"})", R"("stable")", 1}, {R"({"ring":""})", R"("stable")", 0},
        {R"({"ring":"alpha"})", R"("alpha")", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const int before = tray_redraws();
        ::testing::internal::CaptureStderr();
        const auto got = call("set_release_ring", c.args);
        // A successful save prints no diagnostic.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.text, c.result);
        EXPECT_EQ(tray_redraws() - before, c.redraws);
    }
    // Only the last ring set, alpha, is left in the file.
    EXPECT_EQ(testing::file_bytes(temp / "ring.json"), R"({"learntAt":1800000000,"ring":"alpha"})");
}

TEST_F(SetReleaseRing, AFailedSaveIsOnlyADiagnosticLine) {
    // A plain file sits where a folder is needed, so the config folder under it cannot be made and
    // the save fails.
    testing::write_bytes(temp / "blocker", "");
    sim.paths.settings_ = temp / "blocker" / "config";
    ::testing::internal::CaptureStderr();
    const auto got = call("set_release_ring", R"({"ring":"beta"})");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[ring] could not save the release ring\n");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, R"("beta")");
    // The ring in memory still changes even though the save failed.
    EXPECT_EQ(shell.state.ring.snapshot().ring, ReleaseRing::beta);
}

TEST_F(SetReleaseRing, AnArgumentThatIsNotAStringIsRefusedByTheCommandLayer) {
    const auto got = call("set_release_ring", R"({"ring":2})");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(shell.state.ring.snapshot().ring, ReleaseRing::stable);
    // A refused argument leaves both the ring and the file untouched.
    EXPECT_FALSE(testing::file_bytes(temp / "ring.json"));
}

}  // namespace
}  // namespace vt
