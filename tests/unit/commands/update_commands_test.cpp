/*
 * Tests for the update commands. get_app_info reports a fixed, ordered set of keys drawn from the
 * shell's state sections, its records and the simulated idle time. install_update accepts only a
 * staged non-security update from the main window, and ack_update_events drops recorded events up
 * to a given id. The fixture helpers write a staged update and its install state directly into the
 * staged_update section, so each case can set both before reading the info.
 */
#include "commands/update_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "keys/side_buttons.hpp"
#include "updates/update_channel.hpp"
#include "updates/update_events.hpp"

namespace vt {
namespace {

using testing::CommandFixture;

struct UpdateCommands : CommandFixture {
    // Registration happens in the constructor, and EXPECT records a failure without stopping the
    // test.
    UpdateCommands() { EXPECT_TRUE(register_update_commands(dispatcher)); }

    std::string info() { return call("get_app_info", "{}").text; }
    void stage(bool security) {
        shell.state.staged_update.with([&](StagedUpdateSection& s) {
            // Only the security flag differs between calls, so the reported update version is
            // always 1.4.0.
            s.staged = StagedUpdate{"1.4.0", "/staged/installer", "v1", 1700000000, security, 1};
        });
    }
    void set_state(InstallState state, std::uint8_t hold, std::uint64_t secs_left) {
        shell.state.staged_update.with([&](StagedUpdateSection& s) {
            s.state = state;
            s.hold = hold;
            s.secs_left = secs_left;
        });
    }
};

// The exact key order get_app_info must produce.
const std::vector<std::string> app_info_keys{
    "version",    "target",           "ring",   "ring_learnt_at", "update_check", "lock_watch",
    "mouse_hook", "previous_version", "update", "update_events",  "idle_ms"};

std::vector<std::string> keys_of(const std::string& text) {
    // ordered_json keeps keys in the order they appear in the text. Plain json would sort them,
    // hiding any ordering fault.
    const auto object = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// A first start: every key present, in order, the unknowns null.
TEST_F(UpdateCommands, AppInfoOnAFirstStart) {
    // With no idle time known, idle_ms is null.
    sim.idle_time.idle = std::nullopt;
    const std::string expected =
        std::string(R"({"version":")") + std::string(config::build_version()) + R"(","target":")" +
        std::string(to_string(build_update_target())) +
        R"(","ring":"stable","ring_learnt_at":null,"update_check":null,)"
        R"("lock_watch":"starting","mouse_hook":"off","previous_version":null,)"
        R"("update":null,"update_events":[],"idle_ms":null})";
    EXPECT_EQ(info(), expected);
}

// The same keys in the same order in every state, with the values each state gives.
TEST_F(UpdateCommands, AppInfoKeepsItsKeysAndOrderInEveryState) {
    shell.state.ring.with([](RingSection& r) {
        r.ring = ReleaseRing::beta;
        r.learnt_at = 1714000000;
    });
    shell.state.update_check.with([](UpdateCheckSection& c) { c.update_check = "bad-signature"; });
    shell.state.previous_version.with(
        [](PreviousVersionSection& p) { p.previous_version = "0.2.1"; });
    shell.records.lock_watch.store(LockWatchStatus::retrying);
    // With a side button set, mouse_hook reports "running" rather than "off".
    ASSERT_TRUE(set_side_button(shell, 1));
    sim.idle_time.idle = std::chrono::milliseconds(4321);
    // Events get ids from 1 in the order they are recorded. Each one also carries the app version,
    // ring and target, which are filled in at recording time.
    record_event(shell, "check-refused", "bad-signature", "1.4.0");
    record_event(shell, "install-unknown", "install-unknown", std::nullopt);

    struct Case {
        std::string name;
        bool security;
        InstallState state;
        std::uint8_t hold;
        std::uint64_t secs_left;
        std::string update;
    };
    // hold is named only in the ready state, so hold 1 while installing shows null. For a security
    // update, secs_left is reported in every state shown here, including 0 when fresh or none. For
    // a non-security update, secs_left is null even when 9 is stored.
    const std::vector<Case> cases{
        {"held", false, InstallState::ready, 5, 9,
         R"({"version":"1.4.0","security":false,"secs_left":null,"hold":"playing"})"},
        {"last hold reason", false, InstallState::ready, 7, 0,
         R"({"version":"1.4.0","security":false,"secs_left":null,"hold":"not-idle-long-enough"})"},
        {"counting down", true, InstallState::security_countdown, 0, 42,
         R"({"version":"1.4.0","security":true,"secs_left":42,"hold":null})"},
        {"security, just staged", true, InstallState::fresh, 0, 0,
         R"({"version":"1.4.0","security":true,"secs_left":0,"hold":null})"},
        {"installing", false, InstallState::installing, 1, 0,
         R"({"version":"1.4.0","security":false,"secs_left":null,"hold":null})"},
        {"not newer", true, InstallState::none, 0, 0,
         R"({"version":"1.4.0","security":true,"secs_left":0,"hold":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stage(c.security);
        set_state(c.state, c.hold, c.secs_left);
        const std::string text = info();
        EXPECT_EQ(keys_of(text), app_info_keys);
        auto json = nlohmann::ordered_json::parse(text);
        EXPECT_EQ(json["ring"], "beta");
        EXPECT_EQ(json["ring_learnt_at"], 1714000000);
        EXPECT_EQ(json["update_check"], "bad-signature");
        EXPECT_EQ(json["lock_watch"], "retrying");
        EXPECT_EQ(json["mouse_hook"], "running");
        EXPECT_EQ(json["previous_version"], "0.2.1");
        EXPECT_EQ(json["idle_ms"], 4321);
        EXPECT_EQ(json["update"].dump(), c.update);
        const std::string app = std::string(config::build_version());
        const std::string target(to_string(build_update_target()));
        EXPECT_EQ(json["update_events"].dump(),
                  R"([{"id":1,"kind":"check-refused","class":"bad-signature","version":"1.4.0",)"
                  R"("app_version":")" +
                      app + R"(","ring":"beta","target":")" + target +
                      R"(","at":1800000000},{"id":2,"kind":"install-unknown",)"
                      R"("class":"install-unknown","version":null,"app_version":")" +
                      app + R"(","ring":"beta","target":")" + target + R"(","at":1800000000}])");
    }
    // Reading the queue does not acknowledge it.
    EXPECT_EQ(nlohmann::json::parse(info())["update_events"].size(), 2u);
}

TEST_F(UpdateCommands, InstallUpdateAnswers) {
    auto refused = call("install_update", "{}");
    EXPECT_FALSE(refused.ok);
    // With nothing staged, the install is refused.
    EXPECT_EQ(refused.text, "No update is ready to install.");

    stage(/*security=*/true);
    refused = call("install_update", "{}");
    EXPECT_EQ(refused.text, "No update is ready to install.");
    // A staged security update is refused too and is not marked clicked.
    EXPECT_FALSE(shell.state.staged_update.snapshot().clicked);

    stage(/*security=*/false);
    auto accepted = call("install_update", "{}");
    EXPECT_TRUE(accepted.ok);
    EXPECT_EQ(accepted.text, "null");
    // Acceptance marks the update clicked and replies with JSON null.
    EXPECT_TRUE(shell.state.staged_update.snapshot().clicked);

    // The chat heads window is not admitted at all.
    shell.state.staged_update.with([](StagedUpdateSection& s) { s.clicked = false; });
    auto from_heads =
        call("install_update", "{}", WindowLabel::heads, testing::app_page("/app/heads"));
    EXPECT_FALSE(from_heads.ok);
    EXPECT_FALSE(shell.state.staged_update.snapshot().clicked);
}

TEST_F(UpdateCommands, AckUpdateEventsTakesAnUnsignedIntegerUpTo) {
    for (int i = 0; i < 3; ++i)
        record_event(shell, "check-refused", "unknown-key", "1.4." + std::to_string(i));
    // Ids start at 1, so upto 0 acknowledges nothing, yet the call still succeeds.
    EXPECT_EQ(call("ack_update_events", R"({"upto":0})").text, "null");
    EXPECT_EQ(shell.state.update_events.snapshot().events.size(), 3u);
    // A missing, negative, string or fractional upto is refused, and the queue stays as it was.
    for (const char* bad : {"{}", R"({"upto":-1})", R"({"upto":"3"})", R"({"upto":1.5})"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(call("ack_update_events", bad).ok);
    }
    EXPECT_EQ(shell.state.update_events.snapshot().events.size(), 3u);
    // upto 3 covers ids 1 to 3, which empties the queue.
    EXPECT_TRUE(call("ack_update_events", R"({"upto":3})").ok);
    EXPECT_TRUE(shell.state.update_events.snapshot().events.empty());
}

}  // namespace
}  // namespace vt
