// The talk key on a Wayland desktop as the user meets it in the real shell: the shell is
// told it runs in a Wayland session (its windows stay on the X server, as on XWayland), a
// portal of the test's own offers global shortcuts on the session bus, and the portal's
// Activated and Deactivated reach the demo page as one 'qx:ptt' start and one stop.
#include <memory>
#include <string>
#include <vector>

#include "e2e_session.hpp"
#include "support/test_portal.hpp"

namespace vt::e2e {
namespace {

using nlohmann::json;

class PortalKeysTest : public E2eTest {
protected:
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
    ASSERT_TRUE(session_->start_notifications());
    ASSERT_TRUE(session_->start_server());
    // Before the shell: start-up asks the bus which portal there is.
    testing::TestPortal portal(session_->bus_address(), {});
    ASSERT_TRUE(portal.error().empty()) << portal.error();
    session_->add_environment("XDG_SESSION_TYPE=wayland");
    auto& shell = session_->start_shell();
    ASSERT_TRUE(shell.started()) << shell.error();
    ASSERT_TRUE(session_->wait_for_main_load()) << "the main window never loaded";

    // Both keys bound in one session: start-up registers them one after the other, which
    // may take a session for the talk key alone first.
    auto both_bound = [&] {
        auto open = portal.open_sessions();
        return open.size() == 1 && open[0]->bound.size() == 2;
    };
    ASSERT_TRUE(eventually(both_bound, step_limit)) << "the shell never bound its keys";
    std::string handle = portal.open_sessions().at(0)->handle;
    const auto& asked = portal.open_sessions().at(0)->asked;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].preferred_trigger, "CTRL+ALT+space");

    auto from = session_->log_end();
    // The desktop repeats Activated while the key is held; one talk all the same.
    ASSERT_TRUE(portal.activate(handle, "talk", 1));
    ASSERT_TRUE(portal.activate(handle, "talk", 2));
    ASSERT_TRUE(portal.activate(handle, "talk", 3));
    ASSERT_EQ(ptt_actions(from, 1), (std::vector<std::string>{"start"}));
    ASSERT_TRUE(portal.deactivate(handle, "talk", 4));
    ASSERT_EQ(ptt_actions(from, 2), (std::vector<std::string>{"start", "stop"}));
    // A later press as a marker: anything the first one caused arrives before it.
    ASSERT_TRUE(portal.activate(handle, "talk", 5));
    EXPECT_EQ(ptt_actions(from, 3), (std::vector<std::string>{"start", "stop", "start"}));
}

}  // namespace
}  // namespace vt::e2e
