// The program's life as a user meets it: closing the main window only hides it, a second
// launch brings it back and ends at once, "--autostarted" starts in the tray alone, the
// tray icon opens the window and its Quit entry ends the program.
#include <string>

#include "e2e_session.hpp"

namespace vt::e2e {
namespace {

using LifecycleTest = E2eTest;

TEST_F(LifecycleTest, ClosingHidesAndASecondLaunchShowsTheWindowAgain) {
    auto& shell = session_->start_shell();
    ASSERT_TRUE(shell.started()) << shell.error();
    auto window = session_->main_window();
    ASSERT_TRUE(window) << "the main window never appeared";
    ASSERT_TRUE(eventually([&] { return session_->x().viewable(*window); }, step_limit))
        << "a normal start shows the main window";
    // The tray shows the icon, so the window has a way back once hidden.
    auto item = session_->tray_item();
    ASSERT_TRUE(item) << "the tray icon never registered with the watcher";

    ASSERT_TRUE(session_->x().request_close(*window));
    ASSERT_TRUE(eventually([&] { return !session_->x().viewable(*window); }, step_limit))
        << "the close request did not hide the window";
    // Hidden, not gone: the same window still exists and the program still answers its
    // tray host.
    EXPECT_EQ(session_->x().windows_titled(std::string(product_name)),
              std::vector<XWindowId>{*window});
    EXPECT_TRUE(shell.running()) << "closing the main window ended the program";
    EXPECT_TRUE(session_->bus().name_has_owner(*item));

    auto second = session_->launch({});
    ASSERT_TRUE(second->started()) << second->error();
    EXPECT_EQ(second->wait_exit(step_limit), 0) << "the second launch must hand over and end";
    EXPECT_TRUE(eventually([&] { return session_->x().viewable(*window); }, step_limit))
        << "the second launch did not show the main window";
    EXPECT_EQ(session_->x().windows_titled(std::string(product_name)).size(), 1U);
    EXPECT_TRUE(shell.running());
}

TEST_F(LifecycleTest, AutostartedStartsInTheTrayAndTheIconOpensTheWindow) {
    auto& shell = session_->start_shell({"--autostarted"});
    ASSERT_TRUE(shell.started()) << shell.error();
    auto item = session_->tray_item();
    ASSERT_TRUE(item) << "the tray icon never registered with the watcher";
    auto window = session_->main_window();
    ASSERT_TRUE(window) << "the main window is created even when hidden";
    EXPECT_FALSE(session_->x().viewable(*window)) << "started with --autostarted: hidden";

    // A left click on the icon, as the panel reports it.
    auto activate = session_->bus().call(*item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                         "Activate", g_variant_new("(ii)", 10, 10));
    ASSERT_TRUE(activate.value) << activate.error;
    EXPECT_TRUE(eventually([&] { return session_->x().viewable(*window); }, step_limit))
        << "activating the tray icon did not show the main window";
    EXPECT_TRUE(shell.running());
}

TEST_F(LifecycleTest, ArgumentsThatOnlyLookLikeAutostartedStartVisible) {
    auto& shell = session_->start_shell({"--Autostarted"});
    ASSERT_TRUE(shell.started()) << shell.error();
    auto window = session_->main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return session_->x().viewable(*window); }, step_limit));
}

TEST_F(LifecycleTest, QuitFromTheTrayMenuEndsTheProgramWithStatusZero) {
    auto& shell = session_->start_shell({"--autostarted"});
    ASSERT_TRUE(shell.started()) << shell.error();
    ASSERT_TRUE(session_->tray_item());
    std::optional<std::int32_t> quit;
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& item : session_->tray_menu())
                if (item.label == "_Quit Vellumtide Talk") quit = item.id;
            return quit.has_value();
        },
        step_limit))
        << "no Quit entry in the tray menu";

    auto clicked = session_->click_menu_item(*quit);
    // The program may end before it answers; either way it must end, with status 0.
    (void)clicked;
    EXPECT_EQ(shell.wait_exit(step_limit), 0);
}

}  // namespace
}  // namespace vt::e2e
