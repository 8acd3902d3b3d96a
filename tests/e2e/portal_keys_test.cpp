// The talk key on a Wayland desktop as the user meets it in the real shell: the shell is
// told it runs in a Wayland session (its windows stay on the X server, as on XWayland), a
// portal of the test's own offers global shortcuts on the session bus, and the portal's
// Activated and Deactivated reach the demo page as one 'qx:ptt' start and one stop.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e_session.hpp"
#include "support/test_portal.hpp"

namespace vt::e2e {
namespace {

using nlohmann::json;

class PortalKeysTest : public E2eTest {
protected:
    // Starts the notification service, the demo server, the portal and the shell told it
    // runs in a Wayland session; returns once the page has loaded.
    void start_shell(testing::TestPortal::Options portal = {}) {
        ASSERT_TRUE(session_->start_notifications());
        ASSERT_TRUE(session_->start_server());
        // Before the shell: start-up asks the bus which portal there is.
        portal_ = std::make_unique<testing::TestPortal>(session_->bus_address(), portal);
        ASSERT_TRUE(portal_->error().empty()) << portal_->error();
        session_->add_environment("XDG_SESSION_TYPE=wayland");
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        ASSERT_TRUE(session_->wait_for_main_load()) << "the main window never loaded";
    }
    // The same, returning once the shell's keys are bound in one portal session.
    void start() {
        start_shell();
        if (HasFatalFailure()) return;
        wait_for_bound_keys();
    }

    // Both keys bound in one session: start-up registers them one after the other, which
    // may take a session for the talk key alone first.
    void wait_for_bound_keys() {
        ASSERT_TRUE(eventually(
            [&] {
                auto open = portal_->open_sessions();
                return open.size() == 1 && open[0]->bound.size() == 2;
            },
            step_limit))
            << "the shell never bound its keys";
        handle_ = portal_->open_sessions().at(0)->handle;
    }

    // The page answers "stop" with ptt_report "idle", which ends a talk in progress without
    // an event: the next press must come after it, or the shell rightly drops its "stop".
    void wait_for_idle(std::uint64_t from) {
        auto idle = session_->wait_for_entry(
            [](const json& entry) {
                return entry.value("kind", "") == "call" &&
                       entry.value("name", "") == "ptt_report" && entry["detail"].is_object() &&
                       entry["detail"]["args"].is_object() &&
                       entry["detail"]["args"].value("recorder", "") == "idle";
            },
            from, 20s);
        ASSERT_TRUE(idle) << "the page never reported its recorder idle";
    }

    std::unique_ptr<testing::TestPortal> portal_;
    std::string handle_;

    std::vector<std::string> ptt_actions(std::uint64_t from, std::size_t count) {
        std::vector<std::string> actions;
        eventually(
            [&] {
                session_->log_end();
                actions.clear();
                for (const auto& entry : session_->entries()) {
                    if (entry.value("index", std::uint64_t{0}) < from ||
                        entry.value("kind", "") != "event" || entry.value("window", "") != "main" ||
                        entry.value("name", "") != "qx:ptt")
                        continue;
                    const json& detail = entry["detail"];
                    actions.push_back(detail.is_object() ? detail.value("action", "") : "");
                }
                return actions.size() >= count;
            },
            step_limit, 50ms);
        return actions;
    }
};

TEST_F(PortalKeysTest, ActivatedAndDeactivatedStartAndStopOneTalk) {
    start();
    if (HasFatalFailure()) return;
    const auto& asked = portal_->open_sessions().at(0)->asked;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].preferred_trigger, "CTRL+ALT+space");

    auto from = session_->log_end();
    // The desktop repeats Activated while the key is held; one talk all the same.
    ASSERT_TRUE(portal_->activate(handle_, "talk", 1));
    ASSERT_TRUE(portal_->activate(handle_, "talk", 2));
    ASSERT_TRUE(portal_->activate(handle_, "talk", 3));
    ASSERT_EQ(ptt_actions(from, 1), (std::vector<std::string>{"start"}));
    ASSERT_TRUE(portal_->deactivate(handle_, "talk", 4));
    ASSERT_EQ(ptt_actions(from, 2), (std::vector<std::string>{"start", "stop"}));
    // A later press as a marker: anything the first one caused arrives before it.
    ASSERT_TRUE(portal_->activate(handle_, "talk", 5));
    EXPECT_EQ(ptt_actions(from, 3), (std::vector<std::string>{"start", "stop", "start"}));
}

TEST_F(PortalKeysTest, APortalThatLeavesEndsTheTalkAndTheKeysComeBackWithIt) {
    start();
    if (HasFatalFailure()) return;
    auto from = session_->log_end();
    ASSERT_TRUE(portal_->activate(handle_, "talk", 1));
    ASSERT_EQ(ptt_actions(from, 1), (std::vector<std::string>{"start"}));
    // The key is held when the portal goes: nobody is left to say it was let go.
    portal_->stop();
    ASSERT_EQ(ptt_actions(from, 2), (std::vector<std::string>{"start", "stop"}));
    wait_for_idle(from);
    if (HasFatalFailure()) return;

    portal_->start();
    ASSERT_TRUE(portal_->error().empty()) << portal_->error();
    wait_for_bound_keys();
    if (HasFatalFailure()) return;
    auto again = session_->log_end();
    ASSERT_TRUE(portal_->activate(handle_, "talk", 2));
    ASSERT_TRUE(portal_->deactivate(handle_, "talk", 3));
    ASSERT_EQ(ptt_actions(from, 4), (std::vector<std::string>{"start", "stop", "start", "stop"}));
    wait_for_idle(again);
    if (HasFatalFailure()) return;
    // The marker: nothing doubled arrives before it.
    ASSERT_TRUE(portal_->activate(handle_, "talk", 4));
    EXPECT_EQ(ptt_actions(from, 5),
              (std::vector<std::string>{"start", "stop", "start", "stop", "start"}));
}

// In the desktop's dialog the user picks another talk key and turns the pause key down: the
// shell says so in one warning and the page hears what the desktop bound.
TEST_F(PortalKeysTest, TheDesktopsAnswersReachTheUserAndThePage) {
    ASSERT_TRUE(session_->start_notifications());
    ASSERT_TRUE(session_->start_server());
    portal_ = std::make_unique<testing::TestPortal>(session_->bus_address(),
                                                    testing::TestPortal::Options{});
    ASSERT_TRUE(portal_->error().empty()) << portal_->error();
    portal_->change_trigger("talk", "Super+T");
    portal_->refuse("pause");
    session_->add_environment("XDG_SESSION_TYPE=wayland");
    auto& shell = session_->start_shell();
    ASSERT_TRUE(shell.started()) << shell.error();
    ASSERT_TRUE(session_->wait_for_main_load()) << "the main window never loaded";

    std::optional<ShownNotification> warning;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& shown : session_->notifications())
                if (shown.summary == "Pause shortcut isn't working") warning = shown;
            return warning.has_value();
        },
        step_limit))
        << "no warning about the desktop's answer";
    EXPECT_NE(warning->body.find("The desktop didn't bind Ctrl+Alt+Shift+F10"), std::string::npos)
        << warning->body;
    EXPECT_NE(warning->body.find("Super+T"), std::string::npos) << warning->body;

    auto report = session_->run_action({{"do", "invoke"}, {"name", "get_hotkeys"}});
    ASSERT_TRUE(report) << report.error();
    const json& result = report->at("detail")["result"];
    ASSERT_TRUE(result.is_object()) << report->dump();
    EXPECT_EQ(result.value("talk", ""), "Ctrl+Alt+Space");
    EXPECT_EQ(result["talk_trigger"], "Super+T") << result.dump();
    EXPECT_EQ(result["talk_pending"], false) << result.dump();
    EXPECT_EQ(result["taken"], json::array({"Ctrl+Alt+Shift+F10"})) << result.dump();
}

TEST_F(PortalKeysTest, APortalTooOldForHoldModeLeavesTheKeysToX11WithTheWarning) {
    // A version 0 interface has no Activated and Deactivated to hold a key by.
    start_shell(testing::TestPortal::Options{.version = 0});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& shown : session_->notifications())
                if (shown.summary == "Shortcuts work only in Vellumtide Talk") return true;
            return false;
        },
        step_limit))
        << "no warning that the keys work only while the shell is in front";
    EXPECT_TRUE(portal_->sessions().empty()) << "the shell bound its keys through the portal";
}

}  // namespace
}  // namespace vt::e2e
