/*
 * Starts a full Shell on the sim platform, with a temporary settings folder and a one-thread
 * worker pool, and checks how start-up sets up the heads overlay. CapturedErrors redirects
 * std::cerr for the test's lifetime so that logged failures can be compared as text. The cases
 * cover a normal start whose visibility thread then posts ticks, a window creation failure that is
 * logged while start-up continues, and a platform without capture exclusion, which gets no overlay
 * and no message.
 */
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/web_urls.hpp"
#include "heads_fixture.hpp"
#include "shell/shell.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

// What start-up writes to the diagnostic stream while it runs.
class CapturedErrors {
public:
    // Swaps std::cerr onto the string buffer and keeps the previous buffer. The destructor puts it
    // back before text_ is destroyed, so later writes to std::cerr do not reach a dead buffer.
    CapturedErrors() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
    ~CapturedErrors() { std::cerr.rdbuf(old_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* old_;
};

struct HeadsStartup : ::testing::Test {
    sim::SimPlatform sim;
    WorkerPool pool{1};
    testing::TempFolder folder;
    std::unique_ptr<Shell> shell;

    // Points settings at the temporary folder before the Shell is built, then passes the program
    // name as the only argument.
    Status start() {
        sim.paths.settings_ = folder.path();
        std::vector<std::string_view> args{"vellumtide-talk"};
        shell = std::make_unique<Shell>(sim.platform(), args, pool);
        return shell->start();
    }
    ShellContext& cx() { return shell->context(); }
};

TEST_F(HeadsStartup, SetsUpTheOverlayThenItsThreadRunsTheTicks) {
    CapturedErrors errors;
    ASSERT_TRUE(start());
    EXPECT_EQ(errors.text(), "");
    ASSERT_TRUE(sim.webview.has_window(WindowLabel::heads));
    EXPECT_EQ(cx().records.heads_handle.load(), sim.webview.native_handle(WindowLabel::heads));
    EXPECT_TRUE(cx().records.heads.snapshot().available);
    // The overlay is created after the main window and before the tray.
    auto calls = sim.webview.calls();
    EXPECT_EQ(calls[0], "create main");
    EXPECT_NE(std::ranges::find(calls, "create heads"), calls.end());

    // The thread posts a tick every 250 ms; the main loop runs them.
    sim.host.end_loop_after(2);
    // end_loop_after(2) lets the loop accept two posts and refuse the third, so the thread returns
    // with two ticks pending.
    ASSERT_TRUE(sim.threads.run("heads-visibility"));
    EXPECT_EQ(sim.host.pending(), 2U);
    sim.host.end_loop_after(100);
    sim.host.drain();
    EXPECT_EQ(sim.webview.window(WindowLabel::heads)->scripts,
              std::vector<std::string>{testing::hidden_script})
        << "the main window is still on the offline page: the heads page is not healthy";
}

TEST_F(HeadsStartup, CreationFailureIsLoggedAndStartUpGoesOn) {
    CapturedErrors errors;
    sim.paths.settings_ = folder.path();
    shell = std::make_unique<Shell>(sim.platform(),
                                    std::vector<std::string_view>{"vellumtide-talk"}, pool);
    StartupSequence& seq = shell->startup();
    // Let the main window come up, then refuse window creation from step 7 on.
    auto main_window = seq.get(StartupStep::main_window);
    // Wraps the main-window step so that window creation fails only after the main window exists,
    // and so only the overlay's creation fails.
    seq.set(StartupStep::main_window, [main_window, this](ShellContext& c) {
        auto done = main_window(c);
        sim.webview.fail_create = true;
        return done;
    });
    ASSERT_TRUE(shell->start());
    EXPECT_EQ(errors.text(),
              "[heads] overlay not created: could not create the chat heads window\n");
    EXPECT_FALSE(sim.webview.has_window(WindowLabel::heads));
    EXPECT_TRUE(sim.tray.has_icon("qx-tray")) << "everything after step 7 still ran";
}

TEST_F(HeadsStartup, NoCaptureExclusionMeansNoOverlayAndNoComplaint) {
    CapturedErrors errors;
    sim.heads_desktop.capture_exclusion_supported = false;
    ASSERT_TRUE(start());
    EXPECT_EQ(errors.text(), "");
    EXPECT_FALSE(sim.webview.has_window(WindowLabel::heads));
    EXPECT_FALSE(cx().records.heads.snapshot().available);
    // The context's flag mirrors the build-time setting.
    EXPECT_EQ(cx().overlay_without_capture_exclusion, config::overlay_without_capture_exclusion);
}

}  // namespace
}  // namespace vt
