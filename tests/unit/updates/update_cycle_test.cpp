#include "updates/update_cycle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/page_events.hpp"
#include "platform/sim/sim_staged_installer.hpp"
#include "tray/tray_state.hpp"
#include "updater_fixture.hpp"
#include "updates/installed_copy.hpp"
#include "updates/installer_launch.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The cycle driven round by round over the manual clock, with an update staged as a check
// would stage it and the page's activity reports written as report_activity writes them.
struct UpdateCycle : testing::Updater {
    UpdateCycle() { EXPECT_TRUE(create_tray_icon(shell)); }

    void stage(bool security = false, std::string version = "1.4.0") {
        stage_in(shell, security, std::move(version));
    }
    void stage_in(ShellContext& cx, bool security, std::string version) {
        cx.state.staged_update.with([&](StagedUpdateSection& s) {
            s.staged = StagedUpdate{version,  local / "updates" / version / "installer.run",
                                    "v1",     1700000000,
                                    security, shell_monotonic_ms(sim.clock.monotonic())};
            s.state = InstallState::fresh;
            s.clicked = false;
            s.launch_attempted = false;
            s.not_installed = false;
            s.idle_timer_started = false;
            s.security_timer_started = false;
        });
    }
    void report(ActivityReport activity) {
        activity.arrived = sim.clock.monotonic();
        shell.state.staged_update.with([&](StagedUpdateSection& s) { s.activity = activity; });
    }
    void quiet() { report(ActivityReport{}); }
    void round() { update_cycle_round(shell, sim.clock.monotonic(), diagnostics); }
    void wait(std::chrono::milliseconds by) { sim.clock.advance(by); }

    StagedUpdateSection section() { return shell.state.staged_update.snapshot(); }
    // "ready:<hold>", "security:<secs>", "installing:<trigger>", "none", "new".
    std::string state() {
        auto s = section();
        switch (s.state) {
            case InstallState::none:
                return "none";
            case InstallState::ready:
                return "ready:" + std::string(to_string(static_cast<HoldReason>(s.hold)));
            case InstallState::security_countdown:
                return "security:" + std::to_string(s.secs_left);
            case InstallState::installing:
                return "installing:" + std::to_string(s.hold);
            case InstallState::fresh:
                return "new";
        }
        return "?";
    }
    std::size_t launches() { return sim.installer_launcher.requests().size(); }
    std::size_t count(const std::string& script) {
        auto all = scripts();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), script));
    }
    TrayMenu menu() {
        auto icon = sim.tray.icon(tray_icon_id);
        return icon ? icon->state.menu : TrayMenu{};
    }
    std::vector<std::string> menu_ids() {
        std::vector<std::string> ids;
        for (const auto& item : menu()) ids.push_back(item.id);
        return ids;
    }
    void talk(bool on) {
        shell.state.talk.with([&](TalkTimingSection& t) {
            t.talk_start = on ? std::optional<MonoTime>(sim.clock.monotonic()) : std::nullopt;
        });
    }
    void recording(bool on) {
        shell.state.tray.with([&](TraySection& t) { t.recording = on; });
    }
};

// Each hold reason wins over every reason after it and loses to every one before it.
TEST_F(UpdateCycle, HoldReasonsApplyInTheirOrder) {
    struct Case {
        std::string name;
        std::function<void()> set;
        std::string state;
    };
    ActivityReport everything{true, true, true, true, true, true, true, true, {}};
    auto without = [&](auto... flags) {
        ActivityReport r = everything;
        ((r.*flags = false), ...);
        return r;
    };
    using A = ActivityReport;
    const std::vector<Case> cases{
        {"talk in progress", [&] { talk(true), report(everything); }, "ready:transmitting"},
        {"recorder running", [&] { recording(true), report(everything); }, "ready:transmitting"},
        {"qx call", [&] { report(everything); }, "ready:on-call"},
        {"teams call", [&] { report(without(&A::qx_call, &A::desk_phone_call)); }, "ready:on-call"},
        {"desk phone call", [&] { report(without(&A::qx_call, &A::teams_call)); }, "ready:on-call"},
        {"meeting", [&] { report(without(&A::qx_call, &A::teams_call, &A::desk_phone_call)); },
         "ready:meeting"},
        {"presenting",
         [&] { report(without(&A::qx_call, &A::teams_call, &A::desk_phone_call, &A::meeting)); },
         "ready:meeting"},
        {"microphone",
         [&] {
             report(without(&A::qx_call, &A::teams_call, &A::desk_phone_call, &A::meeting,
                            &A::presenting));
         },
         "ready:mic-in-use"},
        {"listening live",
         [&] {
             report(without(&A::qx_call, &A::teams_call, &A::desk_phone_call, &A::meeting,
                            &A::presenting, &A::mic_in_use));
         },
         "ready:receiving-live"},
        {"playing",
         [&] {
             report(without(&A::qx_call, &A::teams_call, &A::desk_phone_call, &A::meeting,
                            &A::presenting, &A::mic_in_use, &A::receiving_live));
         },
         "ready:playing"},
        {"no report", [&] {}, "ready:activity-unknown"},
        {"quiet", [&] { quiet(); }, "ready:not-idle-long-enough"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        talk(false);
        recording(false);
        shell.state.staged_update.with([](StagedUpdateSection& s) { s.activity.reset(); });
        stage();
        c.set();
        round();
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(launches(), 0u);
    }
}

// 'qx:update' "ready" once when the state becomes ready, not every five seconds, and not
// again when only the hold reason changes; the tray then offers the update.
TEST_F(UpdateCycle, ReadyIsSentOnceAndTheTrayOffersTheUpdate) {
    stage();
    report(ActivityReport{.playing = true});
    wait(10s);
    round();
    EXPECT_EQ(state(), "ready:playing");
    for (int i = 0; i < 5; ++i) wait(5s), round();
    report(ActivityReport{.mic_in_use = true});
    round();
    EXPECT_EQ(state(), "ready:mic-in-use");
    EXPECT_EQ(count(update_script(UpdateAction::ready)), 1u);
    const TrayMenu items = menu();
    auto item = std::find_if(items.begin(), items.end(), [](auto& i) { return i.id == "update"; });
    ASSERT_NE(item, items.end());
    EXPECT_EQ(item->text, "&Restart to update (1.4.0)");
    EXPECT_TRUE(item->enabled);

    // Choosing it asks for the install, as install_update does.
    shell.hooks.install_staged_update = [this] { (void)request_install(shell); };
    sim.tray.choose(tray_icon_id, "update");
    EXPECT_TRUE(section().clicked);
}

// A report 150 seconds old still counts; one a moment older does not.
TEST_F(UpdateCycle, ActivityReportsGoStaleAfter150Seconds) {
    stage();
    report(ActivityReport{.playing = true});
    wait(150s);
    round();
    EXPECT_EQ(state(), "ready:playing");
    wait(1ms);
    round();
    EXPECT_EQ(state(), "ready:activity-unknown");
    // Never installed on idle while nothing is known.
    for (int i = 0; i < 40; ++i) wait(5s), round();
    EXPECT_EQ(state(), "ready:activity-unknown");
    EXPECT_EQ(launches(), 0u);
}

// Two quiet minutes install the update; any hold on the way starts the two minutes again.
TEST_F(UpdateCycle, InstallsAfterTwoQuietMinutes) {
    stage();
    quiet();
    round();
    EXPECT_EQ(state(), "ready:not-idle-long-enough");
    wait(60s), quiet(), round();
    report(ActivityReport{.playing = true});
    round();
    EXPECT_EQ(state(), "ready:playing");
    quiet();
    wait(119999ms), round();
    EXPECT_EQ(state(), "ready:not-idle-long-enough");  // the timer restarted after "playing"
    quiet(), round();
    wait(120s), quiet(), round();
    EXPECT_EQ(state(), "installing:0");
    ASSERT_EQ(launches(), 1u);
    EXPECT_EQ(sim.installer_launcher.requests()[0].version, "1.4.0");
}

TEST_F(UpdateCycle, ClickedInstallsAtTheFirstRoundWithoutTransmitting) {
    stage();
    talk(true);
    EXPECT_TRUE(request_install(shell));
    round();
    EXPECT_EQ(state(), "ready:transmitting");
    EXPECT_EQ(launches(), 0u);
    talk(false);
    round();  // no activity report needed for a click
    EXPECT_EQ(state(), "installing:1");
    EXPECT_EQ(launches(), 1u);
}

TEST_F(UpdateCycle, SecurityUpdateCountsDownThenWaitsOnlyForTransmitting) {
    stage(/*security=*/true);
    EXPECT_FALSE(request_install(shell));  // nobody hurries a security update
    report(ActivityReport{.qx_call = true, .meeting = true});
    round();
    EXPECT_EQ(state(), "security:60");
    EXPECT_EQ(count(update_script(UpdateAction::security)), 1u);
    wait(1ms), round();
    EXPECT_EQ(state(), "security:60");  // 59.999 s rounds up
    wait(29999ms), round();
    EXPECT_EQ(state(), "security:30");
    EXPECT_EQ(count(update_script(UpdateAction::security)), 1u);
    // The tray names it and cannot be used to hurry it.
    const TrayMenu items = menu();
    auto item = std::find_if(items.begin(), items.end(), [](auto& i) { return i.id == "update"; });
    ASSERT_NE(item, items.end());
    EXPECT_EQ(item->text, "Updating to 1.4.0 for a security fix");
    EXPECT_FALSE(item->enabled);
    wait(30s);
    talk(true);
    round();
    EXPECT_EQ(state(), "security:0");  // expired, but the user is transmitting
    EXPECT_EQ(launches(), 0u);
    talk(false);
    wait(5s), round();  // the call and meeting reported do not hold it
    EXPECT_EQ(state(), "installing:2");
    EXPECT_EQ(launches(), 1u);
}

TEST_F(UpdateCycle, NothingNewerStagedIsNone) {
    stage(false, std::string(config::build_version()));
    EXPECT_TRUE(request_install(shell));
    round();
    EXPECT_EQ(state(), "none");
    EXPECT_FALSE(section().clicked);
    EXPECT_EQ(launches(), 0u);
    EXPECT_TRUE(scripts().empty());
}

// The installer is started at most once per staged update, however the rounds go on.
TEST_F(UpdateCycle, LaunchesOnceEvenWhenTheShellDoesNotExit) {
    sim.installer_launcher.answer = InstallerLaunched{4242};
    stage();
    request_install(shell);
    for (int i = 0; i < 5; ++i) wait(5s), round();
    EXPECT_EQ(launches(), 1u);
    EXPECT_EQ(sim.webview.exit_status(), 0);
    EXPECT_NE(diagnostics.str().find("[updater] installing 1.4.0\n"), std::string::npos);

    auto request = sim.installer_launcher.requests()[0];
    EXPECT_EQ(request.installer, local / "updates" / "1.4.0" / "installer.run");
    EXPECT_EQ(request.running_version, std::string(config::build_version()));
    EXPECT_EQ(request.ring, "stable");
    EXPECT_EQ(request.target, to_string(build_update_target()));
    EXPECT_EQ(request.local_data_folder, local);
    EXPECT_FALSE(request.security);

    // A newly staged update gets its own launch.
    stage(false, "1.5.0");
    request_install(shell);
    round();
    EXPECT_EQ(launches(), 2u);
}

TEST_F(UpdateCycle, RefusedLaunchDropsTheUpdateAndSaysWhyThreeWays) {
    sim.installer_launcher.answer = std::unexpected(std::string("launch-failed"));
    stage();
    request_install(shell);
    round();
    EXPECT_EQ(launches(), 1u);
    EXPECT_FALSE(section().staged);
    EXPECT_EQ(status(), "launch-failed");
    EXPECT_EQ(count(update_failed_script("launch-failed")), 1u);
    auto events = shell.state.update_events.snapshot().events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "install-refused");
    EXPECT_EQ(events[0].event_class, "launch-failed");
    EXPECT_EQ(events[0].version, "1.4.0");
    EXPECT_NE(
        diagnostics.str().find("[updater] staged update refused at install time (launch-failed)\n"),
        std::string::npos);
    EXPECT_FALSE(sim.webview.exit_status());
    auto ids = menu_ids();
    EXPECT_EQ(std::find(ids.begin(), ids.end(), "update"), ids.end());
    round();
    EXPECT_EQ(state(), "none");
    EXPECT_EQ(launches(), 1u);
}

// A check that stages a newer update while the older one is being launched: the refusal
// drops only the update it was about, and the newer one gets its own launch.
TEST_F(UpdateCycle, RefusalKeepsANewerUpdateStagedMeanwhile) {
    struct StagesWhileLaunching final : InstallerLauncher {
        ShellContext* shell = nullptr;
        int calls = 0;
        InstallerLaunch launch_installer(const InstallerLaunchRequest&) override {
            if (++calls == 1) {
                shell->state.staged_update.with([](StagedUpdateSection& s) {
                    s.staged = StagedUpdate{"1.5.0", "/staged/1.5.0", "v1", 2, false, 2};
                    s.state = InstallState::fresh;
                    s.launch_attempted = false;
                    s.clicked = false;
                });
            }
            return std::unexpected(std::string("launch-failed"));
        }
    } launcher;
    ShellContext cx{sim.platform({.installer_launcher = &launcher}), {}, {}, *pool, false, {}};
    launcher.shell = &cx;
    cx.state.staged_update.with([](StagedUpdateSection& s) {
        s.staged = StagedUpdate{"1.4.0", "/staged/1.4.0", "v1", 1, false, 1};
        s.clicked = true;
    });
    update_cycle_round(cx, sim.clock.monotonic(), diagnostics);
    EXPECT_EQ(launcher.calls, 1);
    auto staged = cx.state.staged_update.snapshot().staged;
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->version, "1.5.0");
    EXPECT_TRUE(request_install(cx));
    update_cycle_round(cx, sim.clock.monotonic(), diagnostics);
    EXPECT_EQ(launcher.calls, 2);
    EXPECT_FALSE(cx.state.staged_update.snapshot().staged);
}

// A copy started from a build tree does not replace itself: the launch is refused before
// anything is read or written, the page hears "not-installed" three ways, and the update
// stays staged (its installer can be run by hand) without being tried again; the tray
// says why and there is nothing to click. A newly staged update is tried afresh.
TEST_F(UpdateCycle, ACopyThatIsNotInstalledKeepsTheUpdateStagedAndDoesNotReplaceItself) {
    sim::SimStagedInstallerFiles files;
    files.running =
        RunningProgram{"/home/u/src/vellumtide/build/release/src/vellumtide-talk", local};
    StagedInstallerLauncher launcher(InstallerLaunchParts{
        .files = files,
        .publisher = [](std::span<const std::uint8_t>) { return std::optional<std::string>(); },
        .clock = sim.clock,
        .diagnostics = diagnostics,
    });
    ShellContext cx{sim.platform({.installer_launcher = &launcher}), {}, {}, *pool, false, {}};
    auto refusals = [&] { return count(update_failed_script("not-installed")); };

    stage_in(cx, false, "1.4.0");
    ASSERT_TRUE(request_install(cx));
    update_cycle_round(cx, sim.clock.monotonic(), diagnostics);

    EXPECT_EQ(files.calls, std::vector<std::string>{"running program " + local.string()});
    EXPECT_FALSE(fs::exists(local / "install-attempt.json"));
    EXPECT_FALSE(sim.webview.exit_status());
    auto kept = cx.state.staged_update.snapshot();
    ASSERT_TRUE(kept.staged);
    EXPECT_EQ(kept.staged->version, "1.4.0");
    EXPECT_EQ(cx.state.update_check.snapshot().update_check, "not-installed");
    EXPECT_EQ(refusals(), 1u);
    auto events = cx.state.update_events.snapshot().events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "install-refused");
    EXPECT_EQ(events[0].event_class, "not-installed");
    EXPECT_EQ(events[0].version, "1.4.0");
    EXPECT_NE(
        diagnostics.str().find("[updater] staged update refused at install time (not-installed)\n"),
        std::string::npos);
    const TrayMenu items = menu();
    auto entry = std::ranges::find(items, std::string("update"), &TrayMenuItem::id);
    ASSERT_NE(entry, items.end());
    EXPECT_EQ(entry->text, "Update 1.4.0 needs an installed copy");
    EXPECT_FALSE(entry->enabled);

    // Neither the user nor two idle minutes bring it back.
    EXPECT_FALSE(request_install(cx));
    for (int i = 0; i < 30; ++i) {
        wait(5s);
        cx.state.staged_update.with([&](StagedUpdateSection& s) {
            s.activity = ActivityReport{.arrived = sim.clock.monotonic()};
        });
        update_cycle_round(cx, sim.clock.monotonic(), diagnostics);
    }
    EXPECT_EQ(files.calls.size(), 1u);
    EXPECT_EQ(refusals(), 1u);
    EXPECT_EQ(cx.state.staged_update.snapshot().state, InstallState::none);

    // A newer release staged by a check has its own try.
    stage_in(cx, false, "1.5.0");
    ASSERT_TRUE(request_install(cx));
    update_cycle_round(cx, sim.clock.monotonic(), diagnostics);
    EXPECT_EQ(files.calls.size(), 2u);
    EXPECT_EQ(cx.state.update_events.snapshot().events.back().version, "1.5.0");
}

}  // namespace
}  // namespace vt
