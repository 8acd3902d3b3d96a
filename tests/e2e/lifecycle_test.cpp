// The program's life as a user meets it: closing the main window only hides it, a second
// launch brings it back and ends at once, "--autostarted" starts in the tray alone (an
// option that only looks like it is refused), the tray icon opens the window and its Quit
// entry ends the program, first cancelling a talk in progress in the page.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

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

TEST_F(LifecycleTest, OptionsThatOnlyLookLikeAutostartedAreRefusedAndStartNothing) {
    // With a display and a bus at hand: a mistyped option must not start a shell that
    // then ignores it.
    for (const char* option : {"--Autostarted", "--autostarted=1"}) {
        SCOPED_TRACE(option);
        auto launched = session_->launch({option});
        ASSERT_TRUE(launched->started()) << launched->error();
        EXPECT_EQ(launched->wait_exit(step_limit), 2);
    }
    EXPECT_FALSE(session_->tray_item(std::chrono::seconds(2))) << "a tray icon was registered";
    EXPECT_TRUE(session_->x().windows_titled(std::string(product_name)).empty())
        << "a window was made";
}

TEST_F(LifecycleTest, QuitFromTheTrayMenuEndsTheProgramWithStatusZero) {
    auto& shell = session_->start_shell({"--autostarted"});
    ASSERT_TRUE(shell.started()) << shell.error();
    ASSERT_TRUE(session_->tray_item());
    auto quit = session_->quit_item();
    ASSERT_TRUE(quit) << "no Quit entry in the tray menu";

    auto clicked = session_->click_menu_item(*quit);
    // The program may end before it answers; either way it must end, with status 0.
    (void)clicked;
    EXPECT_EQ(shell.wait_exit(step_limit), 0);
}

// Quit while the talk key is held. WebKit's page and network processes outlive the
// program by a moment, long enough to finish what they were sent just before it ended;
// only what the page did while the program was still there may count, so they are ended
// the instant the program ends.
class QuitWhileTalkingTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(session_->start_server());
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        ASSERT_TRUE(session_->wait_for_main_load()) << "the web application never loaded";
        quit_ = session_->quit_item();
        ASSERT_TRUE(quit_) << "no Quit entry in the tray menu";

        // Ctrl+Alt+Space in hold mode, held through Quit.
        from_ = session_->log_end();
        for (const auto& key : talk_key_) ASSERT_TRUE(session_->x().key_down(key)) << key;
        held_ = true;
        ASSERT_TRUE(talk_event("start", step_limit)) << "holding the talk key started no talk";
        pages_ = web_processes(shell.pid());
        ASSERT_FALSE(pages_.empty()) << "no WebKit page process in the program's group";
    }

    void TearDown() override {
        if (held_)
            for (auto key = talk_key_.rbegin(); key != talk_key_.rend(); ++key)
                (void)session_->x().key_up(*key);
        E2eTest::TearDown();
    }

    // WebKit's page processes: in the program's process group, named after their program.
    static std::vector<pid_t> web_processes(pid_t group) {
        std::vector<pid_t> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            std::ifstream file(entry.path() / "stat");
            std::string stat;
            if (!std::getline(file, stat)) continue;
            auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0, process_group = 0;
            rest >> state >> parent >> process_group;
            if (process_group == group && stat.substr(open + 1, close - open - 1) ==
                                              "WebKitWebProces")  // the kernel keeps 15 bytes
                found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
        }
        return found;
    }

    void signal_pages(int signal) {
        for (pid_t page : pages_) ::kill(page, signal);
    }

    // Clicks Quit; the future is ready once the program has ended, and everything else in
    // its group has been ended with it.
    std::future<void> quit() {
        auto ended = std::async(std::launch::async, [group = session_->shell().pid()] {
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOWAIT);
            ::kill(-group, SIGKILL);
        });
        (void)session_->click_menu_item(*quit_);
        return ended;
    }

    // Whether the program ended within `limit`; if not, it is stopped, so that the future
    // (whose end waits for the program) never holds the test up.
    bool ended_within(std::future<void>& ended, std::chrono::milliseconds limit) {
        if (ended.wait_for(limit) == std::future_status::ready) return true;
        session_->shell().stop();
        ended.wait();
        return false;
    }

    std::optional<nlohmann::json> talk_event(const std::string& action,
                                             std::chrono::milliseconds limit) {
        return session_->wait_for_entry(
            [&](const nlohmann::json& entry) {
                const auto& detail = entry["detail"];
                return entry.value("kind", "") == "event" && entry.value("name", "") == "qx:ptt" &&
                       detail.is_object() && detail.value("action", "") == action;
            },
            from_, limit);
    }

    const std::vector<std::string> talk_key_{"Control_L", "Alt_L", "space"};
    bool held_ = false;
    std::uint64_t from_ = 0;
    std::optional<std::int32_t> quit_;
    std::vector<pid_t> pages_;
};

TEST_F(QuitWhileTalkingTest, ThePageHearsTheCancelBeforeTheProgramEnds) {
    // The page is busy for a moment when Quit comes (here: not running at all), as a page
    // may be. The program must wait for it rather than end with the cancel still queued.
    signal_pages(SIGSTOP);
    auto ended = quit();
    bool ended_while_busy = ended.wait_for(250ms) == std::future_status::ready;
    signal_pages(SIGCONT);
    EXPECT_FALSE(ended_while_busy) << "the program ended without waiting for the page";
    ASSERT_TRUE(ended_within(ended, step_limit)) << "Quit did not end it";
    EXPECT_EQ(session_->shell().wait_exit(step_limit), 0);
    // The page reports the cancel before its listener returns.
    EXPECT_TRUE(talk_event("cancel", 3s))
        << "the page did not hear the talk's cancel before the program ended";
}

TEST_F(QuitWhileTalkingTest, APageThatNeverRunsTheCancelDoesNotHoldTheProgram) {
    signal_pages(SIGSTOP);
    auto ended = quit();
    // The wait is half a second; far more than that only allows for a busy machine.
    ASSERT_TRUE(ended_within(ended, 10s)) << "the program still waits for the page";
    EXPECT_EQ(session_->shell().wait_exit(step_limit), 0);
    // Else the page was not really stopped, and neither test shows anything.
    EXPECT_FALSE(talk_event("cancel", 1s)) << "a stopped page cannot have heard it";
}

}  // namespace
}  // namespace vt::e2e
