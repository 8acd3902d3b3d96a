// Lock and sleep as the user meets them in the real shell: a logind played on the session's
// private system bus locks the session or puts the computer to sleep, and the demo page
// receives 'qx:session'; the delay inhibitor the shell took is let go only afterwards. Also
// for a shell started outside any session, as GNOME and Plasma start programs.
#include <chrono>
#include <memory>
#include <string>

#include "e2e_session.hpp"
#include "support/fake_session_services.hpp"

namespace vt::e2e {
namespace {

using nlohmann::json;

class SessionWatchTest : public E2eTest {
protected:
    void start(const std::string& session_id = testing::fake_session_id,
               testing::FakeLogindOptions options = {}) {
        ASSERT_TRUE(session_->start_server());
        ASSERT_TRUE(session_->start_system_bus(session_id));
        logind_ = std::make_unique<testing::FakeLogind>(session_->system_bus_address(), options);
        ASSERT_TRUE(logind_->error().empty()) << logind_->error();
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        ASSERT_TRUE(session_->wait_for_main_load());
        // The shell holds sleep back once its watch runs.
        ASSERT_TRUE(eventually([&] { return logind_->inhibitors() == 1; }, start_limit));
    }

    std::optional<json> page_event(const std::string& action, std::uint64_t from) {
        return session_->wait_for_entry(
            [&](const json& entry) {
                return entry.value("kind", "") == "event" &&
                       entry.value("name", "") == "qx:session" && entry["detail"].is_object() &&
                       entry["detail"].value("action", "") == action;
            },
            from);
    }

    std::unique_ptr<testing::FakeLogind> logind_;
};

TEST_F(SessionWatchTest, LockAndSleepReachThePage) {
    start();
    auto from = session_->log_end();
    logind_->lock();
    EXPECT_TRUE(page_event("lock", from));

    from = session_->log_end();
    logind_->prepare_for_sleep(true);
    EXPECT_TRUE(page_event("sleep", from));
    EXPECT_TRUE(eventually([&] { return !logind_->inhibitor_held(0); }, step_limit));
    // Waking up takes the inhibitor again for the next sleep.
    logind_->prepare_for_sleep(false);
    EXPECT_TRUE(eventually([&] { return logind_->inhibitors() == 2; }, step_limit));
}

// A desktop that starts programs in systemd user scopes gives them no session id, and logind
// finds no session for their process: the shell watches the user's display session.
TEST_F(SessionWatchTest, OutsideAnySessionLockSwitchAndSleepReachThePage) {
    start("", {.caller_in_session = false, .knows_auto = true, .display_session = true});
    if (HasFatalFailure()) return;
    auto from = session_->log_end();
    logind_->lock();
    EXPECT_TRUE(page_event("lock", from));
    logind_->unlock();

    // A fast user switch away from the session.
    from = session_->log_end();
    logind_->active(false);
    EXPECT_TRUE(page_event("lock", from));
    logind_->active(true);

    from = session_->log_end();
    logind_->prepare_for_sleep(true);
    EXPECT_TRUE(page_event("sleep", from));
    EXPECT_TRUE(eventually([&] { return !logind_->inhibitor_held(0); }, step_limit));
}

}  // namespace
}  // namespace vt::e2e
