// Message toasts as the web application meets them: the demo page announces a message
// while the main window is in the tray, the toast reaches the desktop's notification
// service, and a click on it brings the window back on the message's page; while the user
// looks at the window no toast is shown.
#include <string>

#include "e2e_session.hpp"

namespace vt::e2e {
namespace {

using nlohmann::json;

constexpr std::string_view message = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ToastsTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(session_->start_window_manager());
        ASSERT_TRUE(session_->start_notifications());
        ASSERT_TRUE(session_->start_server());
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        auto load = session_->wait_for_main_load();
        ASSERT_TRUE(load) << "the main window never loaded the web application";
        ASSERT_EQ(load->at("detail").value("qx", false), true);
        window_ = session_->main_window().value_or(0);
        ASSERT_NE(window_, 0U);
        ASSERT_TRUE(session_->tray_item()) << "no tray icon to come back through";
    }

    json notify(std::string_view title) {
        auto report = session_->run_action(
            {{"do", "invoke"},
             {"name", "notify"},
             {"args",
              {{"kind", "dm"}, {"messageId", message}, {"title", title}, {"body", " hi \u0007"}}}});
        EXPECT_TRUE(report) << report.error();
        return report ? report->at("detail") : json();
    }

    XWindowId window_ = 0;
};

TEST_F(ToastsTest, AToastFromTheTrayOpensItsMessage) {
    XDisplay& x = session_->x();
    ASSERT_TRUE(x.request_close(window_));
    ASSERT_TRUE(eventually([&] { return !x.viewable(window_); }, step_limit))
        << "the close request did not hide the window";

    auto shown = notify("<b>&amp; from Ana");
    ASSERT_EQ(shown.value("ok", false), true) << shown.dump();
    EXPECT_EQ(shown["result"], 1) << shown.dump();
    auto notifications = session_->notifications();
    ASSERT_EQ(notifications.size(), 1U) << session_->output_tail();
    EXPECT_EQ(notifications[0].app_name, std::string(product_name));
    EXPECT_EQ(notifications[0].summary, "<b>&amp; from Ana");
    EXPECT_EQ(notifications[0].body, "hi");
    EXPECT_EQ(notifications[0].actions, (std::vector<std::string>{"default", "Open"}));

    const auto from = session_->log_end();
    ASSERT_TRUE(session_->click_notification(notifications[0].id));
    auto load = session_->wait_for_main_load(from);
    ASSERT_TRUE(load) << "the click did not open a page\n" << session_->output_tail();
    EXPECT_EQ(load->value("name", ""), web_origin + "/app/m/" + std::string(message));
    EXPECT_TRUE(eventually([&] { return x.viewable(window_); }, step_limit))
        << "the click did not bring the main window back";

    // Now the user looks at the window: the next message gets no toast.
    ASSERT_TRUE(eventually([&] { return x.has_focus(window_); }, step_limit))
        << "the window came back without the focus";
    auto quiet = notify("Second");
    ASSERT_EQ(quiet.value("ok", false), true) << quiet.dump();
    EXPECT_EQ(quiet["result"], 0) << quiet.dump();
    EXPECT_EQ(session_->notifications().size(), 1U);
}

}  // namespace
}  // namespace vt::e2e
