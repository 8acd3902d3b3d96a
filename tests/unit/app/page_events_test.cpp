/*
 * Tests for the scripts the shell injects into pages as DOM CustomEvents and for the rules of
 * their delivery. Each builder yields a fixed window.dispatchEvent text naming a 'qx:' event with
 * an action or reason in its detail. deliver_event runs a script in a window only when that
 * window's page is on the web origin, and drops it when the window is missing;
 * deliver_session_event gives the same session script to main and heads.
 */
#include <gtest/gtest.h>

#include "app/page_events.hpp"
#include "support/shell_fixture.hpp"

namespace vt {
namespace {

// Compared as whole strings, so any change in quoting, spacing or event name fails.
TEST(PageEvents, ScriptsAreByteExact) {
    struct Case {
        std::string script;
        std::string_view expected;
    };
    for (const auto& [script, expected] : std::initializer_list<Case>{
             {session_script(SessionAction::lock),
              "window.dispatchEvent(new CustomEvent('qx:session',{detail:{action:'lock'}}));"},
             {ptt_script(TalkAction::cancel),
              "window.dispatchEvent(new CustomEvent('qx:ptt',{detail:{action:'cancel'}}));"},
             {tray_action_script(TrayAction::go_live_now),
              "window.dispatchEvent(new "
              "CustomEvent('qx:tray-action',{detail:{action:'go-live-now'}}));"},
             {heads_script(HeadsAction::hidden),
              "window.dispatchEvent(new CustomEvent('qx:heads',{detail:{action:'hidden'}}));"},
             {update_failed_script("launch-failed"),
              "window.dispatchEvent(new "
              "CustomEvent('qx:update-failed',{detail:{reason:'launch-failed'}}));"},
             {update_report_pending_script(),
              "window.dispatchEvent(new "
              "CustomEvent('qx:update-report',{detail:{action:'pending'}}));"},
         }) {
        EXPECT_EQ(script, expected);
    }
}

struct Delivery : ::testing::Test, testing::ShellFixture {};

// The first delivery on the web app is counted; afterwards the sign-in page, the built-in page and
// about:blank each drop the event, so the count stays at one.
TEST_F(Delivery, ReachesOnlyPagesOnTheWebOrigin) {
    open_main_on_web_app();
    deliver_event(sim.webview, WindowLabel::main, ptt_script(TalkAction::start));
    ASSERT_EQ(main_scripts().size(), 1u);

    // The same event while the window shows a sign-in page, the built-in page or about:blank
    // is dropped.
    for (std::string url :
         {std::string(config::sign_in_origins[0]) + "/common/oauth2",
          std::string("vellumtide://localhost/index.html"), std::string("about:blank")}) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, url));
        deliver_event(sim.webview, WindowLabel::main, ptt_script(TalkAction::stop));
        EXPECT_EQ(main_scripts().size(), 1u);
    }
}

// Delivering to an absent window neither fails nor creates that window.
TEST_F(Delivery, MissingWindowDropsSilently) {
    deliver_event(sim.webview, WindowLabel::heads, heads_script(HeadsAction::shown));
    EXPECT_FALSE(sim.webview.window(WindowLabel::heads).has_value());
}

// Both windows sit on web-origin pages, so each receives exactly one copy of the session script.
TEST_F(Delivery, SessionEventGoesToMainThenHeads) {
    open_main_on_web_app();
    WindowSpec heads;
    heads.label = WindowLabel::heads;
    heads.url = testing::web_page("/app/heads");
    ASSERT_TRUE(sim.webview.create_window(heads, {}));
    deliver_session_event(sim.webview, SessionAction::sleep);
    EXPECT_EQ(main_scripts(), std::vector<std::string>{session_script(SessionAction::sleep)});
    EXPECT_EQ(sim.webview.window(WindowLabel::heads)->scripts,
              std::vector<std::string>{session_script(SessionAction::sleep)});
}

}  // namespace
}  // namespace vt
