/*
 * Drives set_autostart and get_autostart through the dispatcher against the sim platform's
 * autostart fake, which counts registrations and can be told to fail a change or a read. Each
 * command answers with the state read back from the desktop after any change, so a failed read is
 * reported as an error even when the change itself took effect. A custom Autostart that reports
 * itself disabled shows that the answer is the read-back state and not the requested one.
 */
#include "command_fixture.hpp"
#include "commands/integrations.hpp"

namespace vt {
namespace {

struct StartAtSignIn : testing::CommandFixture {
    void SetUp() override { ASSERT_TRUE(register_integration_commands(dispatcher)); }
};

TEST_F(StartAtSignIn, EnablingTwiceKeepsOneRegistration) {
    EXPECT_EQ(call("set_autostart", R"({"enabled":true})").text, "true");
    EXPECT_EQ(call("set_autostart", R"({"enabled":true})").text, "true");
    // Two enables leave a single registration.
    EXPECT_EQ(sim.autostart.registrations, 1);
    EXPECT_EQ(call("get_autostart", "{}").text, "true");

    EXPECT_EQ(call("set_autostart", R"({"enabled":false})").text, "false");
    EXPECT_FALSE(sim.autostart.registered);
    EXPECT_EQ(call("get_autostart", "{}").text, "false");
}

TEST_F(StartAtSignIn, DisablingWhenNothingIsRegistered) {
    auto got = call("set_autostart", R"({"enabled":false})");
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, "false");
    // Disabling with nothing registered succeeds without registering anything.
    EXPECT_EQ(sim.autostart.registrations, 0);
}

TEST_F(StartAtSignIn, FailuresKeepWhateverWasRegistered) {
    ASSERT_EQ(call("set_autostart", R"({"enabled":true})").text, "true");

    // A failed change leaves the existing registration in place and reports the change error.
    sim.autostart.fail_change = true;
    auto got = call("set_autostart", R"({"enabled":false})");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "could not change start at sign-in");
    EXPECT_TRUE(sim.autostart.registered);

    sim.autostart.fail_change = false;
    // With reads failing, the disable still happens but the command, and get_autostart too, report
    // the read error.
    sim.autostart.fail_read = true;
    got = call("set_autostart", R"({"enabled":false})");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "could not read start at sign-in");
    EXPECT_FALSE(sim.autostart.registered);  // the change itself went through
    got = call("get_autostart", "{}");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "could not read start at sign-in");
}

// A desktop whose start-up settings switch the entry off: registering succeeds, yet the
// shell will not start at sign-in, and the page must be told so.
class DisabledByPolicy final : public Autostart {
public:
    Status enable() override {
        ++enables;
        return ok();
    }
    Status disable() override { return ok(); }
    Result<bool> is_enabled() override { return false; }
    // Counts enable calls so the test can show enable ran even though is_enabled reports false.
    int enables = 0;
};

TEST(StartAtSignInReadBack, ReportsWhatTheDesktopWillDo) {
    sim::SimPlatform sim;
    DisabledByPolicy policy;
    WorkerPool pool(1);
    // Swaps this Autostart into the sim platform; set_autostart is then called on a shell
    // directly, without the dispatcher.
    Platform with_policy = sim.platform({.autostart = &policy});
    ShellContext shell{with_policy, {}, {}, pool, false, {}};
    auto got = set_autostart(shell, true);
    ASSERT_TRUE(got);
    // The request was to enable and enable succeeded, yet the answer is what is_enabled reads
    // back: false.
    EXPECT_EQ(*got, false);
    EXPECT_EQ(policy.enables, 1);
}

}  // namespace
}  // namespace vt
