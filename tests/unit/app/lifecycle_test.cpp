/*
 * Unit tests for the shell's command line and window lifecycle: whether a launch counts as
 * autostarted, what the command line asks for, and what closing, destroying or re-showing a window
 * does. Most tests run over the simulated desktop of ShellFixture, whose webview records each
 * window operation as a string such as "show main", so assertions compare the tail of that call
 * list. Window events reach on_window_event only once a handler is installed on the sim webview,
 * so every fixture used here installs one before windows are closed or destroyed.
 */
#include <array>

#include <gtest/gtest.h>

#include "app/command_line.hpp"
#include "app/lifecycle.hpp"
#include "app/windows.hpp"
#include "support/shell_fixture.hpp"

namespace vt {
namespace {

// Only an argument equal to "--autostarted", at any position, counts; a case change, a "=1" suffix
// or a trailing space does not. The failure message prints the second argument so the failing case
// can be told apart.
TEST(Autostarted, OnlyTheExactWholeArgument) {
    struct Case {
        std::vector<std::string_view> args;
        bool autostarted;
    };
    for (const auto& [args, expected] : std::initializer_list<Case>{
             {{"vellumtide-talk"}, false},
             {{"vellumtide-talk", "--autostarted"}, true},
             {{"vellumtide-talk", "--other", "--autostarted"}, true},
             {{"vellumtide-talk", "--Autostarted"}, false},
             {{"vellumtide-talk", "--autostarted=1"}, false},
             {{"vellumtide-talk", "--autostarted "}, false},
         }) {
        EXPECT_EQ(is_autostarted(args), expected) << (args.size() > 1 ? args[1] : "");
    }
}

// Each case checks the kind and the exit status together: 2 for a refusal, 0 for running or
// printing. One unknown option outweighs a print request, so {"--version", "--verbose"} refuses,
// while arguments that are not options, "-" included, still run.
TEST(CommandLine, RunsOnlyWithoutUnknownOptions) {
    using Kind = CommandLineAnswer::Kind;
    struct Case {
        std::vector<std::string_view> args;
        Kind kind;
    };
    for (const auto& [args, kind] : std::initializer_list<Case>{
             {{}, Kind::run},
             {{"--autostarted"}, Kind::run},
             {{"--autostarted", "--autostarted"}, Kind::run},
             // Not options: left alone, as a second launch's arguments are.
             {{"notes.txt"}, Kind::run},
             {{"-"}, Kind::run},
             {{"--help"}, Kind::print},
             {{"--version", "notes.txt"}, Kind::print},
             {{"--"}, Kind::refuse},
             {{"-h"}, Kind::refuse},
             {{"--help=1"}, Kind::refuse},
             {{"--autostarted", "--AUTOSTARTED"}, Kind::refuse},
             {{"--version", "--verbose"}, Kind::refuse},
         }) {
        auto answer = read_command_line(args, "Vellumtide Talk", "0.2.2");
        EXPECT_EQ(answer.kind, kind) << ::testing::PrintToString(args);
        EXPECT_EQ(answer.status, kind == Kind::refuse ? 2 : 0);
    }
}

// Routes every window event from the sim webview to on_window_event with this fixture's context,
// so closes and destroys in TEST_F bodies go through the real lifecycle code.
struct Lifecycle : ::testing::Test, testing::ShellFixture {
    void SetUp() override {
        sim.webview.set_window_event_handler(
            [this](WindowLabel l, WindowEvent e) { return on_window_event(cx, l, e); });
    }
};

TEST_F(Lifecycle, ClosingMainHidesItWhereATrayShowsAndMinimisesItElsewhere) {
    // Hidden with no tray to come back through, the window would be out of reach for good.
    struct Case {
        const char* name;
        bool icon;
        bool host;
        bool hidden;
    };
    // The window is hidden only when both an icon exists and a notification area hosts it; either
    // one missing gives a minimise instead.
    for (auto [name, icon, host, hidden] : std::initializer_list<Case>{
             {"a tray shows the icon", true, true, true},
             {"no notification area", true, false, false},
             {"no tray icon", false, true, false},
         }) {
        SCOPED_TRACE(name);
        // A fresh fixture per case keeps tray state apart; the handler installed by SetUp is bound
        // to the outer fixture's context, so it is installed again on this one.
        testing::ShellFixture shell;
        shell.sim.webview.set_window_event_handler(
            [&shell](WindowLabel l, WindowEvent e) { return on_window_event(shell.cx, l, e); });
        shell.sim.tray.host = host;
        if (icon) {
            ASSERT_TRUE(shell.sim.tray.create_icon(TrayIconSpec{"qx-tray", {}, "", {}}, {}));
        }
        shell.open_main_on_web_app();

        // request_close answers false: the close is refused and the window stays, so `visible` and
        // `minimized` both equal !hidden (hidden: false and false; minimised: true and true).
        EXPECT_FALSE(shell.sim.webview.request_close(WindowLabel::main));
        auto main = shell.sim.webview.window(WindowLabel::main);
        ASSERT_TRUE(main);
        EXPECT_EQ(main->visible, !hidden);
        EXPECT_EQ(main->minimized, !hidden);
        EXPECT_EQ(shell.sim.webview.calls().back(), hidden ? "hide main" : "minimize main");
        // No case sets an exit status: closing main never ends the application.
        EXPECT_FALSE(shell.sim.webview.exit_status().has_value());
    }
}

TEST_F(Lifecycle, WithoutATrayHostAHiddenMainWindowIsShownOnceTheGraceHasPassed) {
    struct Case {
        const char* name;
        bool host;
        bool started_visible;
        std::vector<std::string> calls;
    };
    // Only a hidden main window with no tray host is brought back, with the full show, unminimise,
    // focus sequence; the other two cases expect no window calls at all.
    for (const auto& c : std::vector<Case>{
             {"hidden, no tray host", false, false, {"show main", "unminimize main", "focus main"}},
             {"hidden, a tray shows the icon", true, false, {}},
             // A window already shown is left as it is, the focus too.
             {"shown, no tray host", false, true, {}},
         }) {
        SCOPED_TRACE(c.name);
        testing::ShellFixture shell;
        shell.sim.tray.host = c.host;
        ASSERT_TRUE(shell.sim.tray.create_icon(TrayIconSpec{"qx-tray", {}, "", {}}, {}));
        // The argument is the inverse of started_visible, so true creates the window hidden.
        ASSERT_TRUE(shell.sim.webview.create_window(main_window_spec(!c.started_visible), {}));
        // Only the calls made by the check itself are compared, so the creation's own calls are
        // skipped by this count.
        auto before = shell.sim.webview.calls().size();
        auto started = shell.sim.clock.monotonic();

        // The check waits out the grace on the sim clock, which must advance by exactly
        // tray_host_grace.
        run_tray_host_check(shell.cx);

        EXPECT_EQ(shell.sim.clock.monotonic() - started, tray_host_grace);
        auto calls = shell.sim.webview.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before),
                                           calls.end()),
                  c.calls);
        // Visible afterwards when it started visible, or when no host exists and the check showed
        // it.
        EXPECT_EQ(shell.sim.webview.window(WindowLabel::main)->visible,
                  c.started_visible || !c.host);
    }
}

// The heads window refuses a close, but its destruction clears every per-window record while
// `available` survives.
TEST_F(Lifecycle, HeadsCannotBeClosedButItsDestructionResetsItsState) {
    WindowSpec heads;
    heads.label = WindowLabel::heads;
    ASSERT_TRUE(sim.webview.create_window(heads, {}));
    // Non-default values are stored first so the reset after destruction is observable; a close
    // must leave them untouched.
    cx.records.heads_handle.store(42);
    cx.records.display_scale.store(1.5);
    cx.records.heads.with([](HeadsRecord& h) {
        h.focused = true;
        h.shown = HeadsShown::shown;
        h.frame = Frame{1, 2, 3, 4};
        h.available = true;
    });
    EXPECT_FALSE(sim.webview.request_close(WindowLabel::heads));
    EXPECT_TRUE(sim.webview.has_window(WindowLabel::heads));
    EXPECT_EQ(cx.records.heads_handle.load(), 42u);

    ASSERT_TRUE(sim.webview.destroy_window(WindowLabel::heads));
    auto h = cx.records.heads.snapshot();
    EXPECT_EQ(cx.records.heads_handle.load(), 0u);
    EXPECT_EQ(cx.records.display_scale.load(), 0.0);
    EXPECT_FALSE(h.focused);
    EXPECT_EQ(h.shown, HeadsShown::unknown);
    EXPECT_FALSE(h.frame.has_value());
    EXPECT_TRUE(h.available);  // the computer's ability is not per window
}

// A second launch shows a hidden main window through the same show, unminimise, focus sequence,
// checked as the last three calls.
TEST_F(Lifecycle, ShowMainWindowRequestsShowUnminimiseFocusInOrder) {
    ASSERT_TRUE(sim.webview.create_window(main_window_spec(true), {}));
    on_second_launch(cx);
    auto calls = sim.webview.calls();
    std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    EXPECT_TRUE(sim.webview.window(WindowLabel::main)->visible);
}

TEST_F(Lifecycle, ShowMainWindowGoesOnPastFailuresAndIgnoresAMissingWindow) {
    // With no main window, nothing is requested from the webview and nothing fails.
    show_main_window(cx);  // no window: nothing asked, nothing fails
    EXPECT_TRUE(sim.webview.calls().empty());
    ASSERT_TRUE(sim.webview.create_window(main_window_spec(true), {}));
    // With every window operation failing, the sequence still carries on to a single focus request
    // rather than stopping at the first failure.
    sim.webview.fail_window_ops = true;
    show_main_window(cx);
    auto calls = sim.webview.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "focus main"), 1);
}

}  // namespace
}  // namespace vt
