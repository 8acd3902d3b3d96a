/*
 * Calls page commands through the assembled shell's dispatcher as the main window on the web
 * origin, turning each settled promise into compact JSON or an error string. The tests cover
 * set_tray_state driving the title and tooltip, ptt_report's recording and idle states and its
 * exact values, and refusing the heads window and pages off the web origin before any body runs.
 * They also check that the autostart and chat-link commands are registered.
 */
#include <gtest/gtest.h>

#include "app/page_events.hpp"
#include "app/talk.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/shell.hpp"
#include "tray/tray_state.hpp"

namespace vt {
namespace {

// The page's calls through the assembled shell: admission, decoding and the bodies.
struct ShellCommands : ::testing::Test {
    sim::SimPlatform sim;
    WorkerPool pool{1};
    std::vector<std::string_view> args{"vellumtide-talk"};
    Shell shell{sim.platform(), args, pool};

    void SetUp() override {
        ASSERT_TRUE(shell.start());
        ASSERT_TRUE(sim.webview.load_page(WindowLabel::main, page()));
    }
    static std::string page() { return std::string(config::web_origin) + "/app"; }

    // The settled promise: the compact JSON value, or "error: " and the message.
    std::string call(std::string_view name, std::string_view args_json,
                     WindowLabel from = WindowLabel::main) {
        std::string settled = "(not settled)";
        shell.dispatcher().dispatch(
            name, args_json, Caller{from, page()}, [&](CommandOutcome outcome) {
                settled = outcome ? to_compact_json(*outcome) : "error: " + outcome.error();
            });
        return settled;
    }
    std::string title() { return sim.webview.window(WindowLabel::main)->title; }
};

TEST_F(ShellCommands, SetTrayStateDrivesTitleAndTooltip) {
    EXPECT_EQ(call("set_tray_state", R"({"status":"live","unread":4})"), "null");
    EXPECT_EQ(title(), "Live \u00B7 Vellumtide Talk");
    // The unread count of 4 appears only in the tooltip, not in the title.
    EXPECT_EQ(sim.tray.icon(tray_icon_id)->state.tooltip,
              "Vellumtide Talk \u00B7 Live \u00B7 4 unheard");
    // The talking status is refused here with a message pointing to ptt_report.
    EXPECT_EQ(call("set_tray_state", R"({"status":"talking","unread":0})"),
              "error: use ptt_report for talking");
    EXPECT_EQ(call("set_tray_state", R"({"status":"live","unread":-1})").substr(0, 7), "error: ");
    // The refused calls left the title as the first call set it.
    EXPECT_EQ(title(), "Live \u00B7 Vellumtide Talk");
}

TEST_F(ShellCommands, PttReportRecordingAndIdle) {
    // paused_manual is set first so that idle later returns to its title.
    EXPECT_EQ(call("set_tray_state", R"({"status":"paused_manual","unread":0})"), "null");
    EXPECT_EQ(call("ptt_report", R"({"recorder":"recording"})"), "null");
    EXPECT_EQ(title(), "Recording \u00B7 Vellumtide Talk");

    // "idle" during a hold-mode talk ends it silently: the release sends nothing and the
    // next press starts a new talk.
    auto& cx = shell.context();
    // Starts a hold-mode talk before the page reports idle.
    talk_event(cx, false, sim.clock.monotonic());
    auto scripts_before = sim.webview.window(WindowLabel::main)->scripts.size();
    EXPECT_EQ(call("ptt_report", R"({"recorder":"idle"})"), "null");
    EXPECT_EQ(title(), "Paused by you \u00B7 Vellumtide Talk");
    talk_event(cx, true, sim.clock.monotonic());
    // The release sent no script, since idle had already ended the talk.
    EXPECT_EQ(sim.webview.window(WindowLabel::main)->scripts.size(), scripts_before);
    talk_event(cx, false, sim.clock.monotonic());
    // The next press starts a new talk and sends the start script.
    EXPECT_EQ(sim.webview.window(WindowLabel::main)->scripts.back(), ptt_script(TalkAction::start));
}

TEST_F(ShellCommands, PttReportRefusesOtherValuesAndChangesNothing) {
    EXPECT_EQ(call("ptt_report", R"({"recorder":"recording"})"), "null");
    // Values must match exactly: a capital letter or a trailing space is refused.
    EXPECT_EQ(call("ptt_report", R"({"recorder":"Recording"})"), "error: unknown recorder state");
    EXPECT_EQ(call("ptt_report", R"({"recorder":"idle "})"), "error: unknown recorder state");
    // The refused reports left the earlier recording state in place.
    EXPECT_TRUE(shell.context().state.tray.snapshot().recording);
}

TEST_F(ShellCommands, CallsFromTheHeadsWindowOrOtherPagesAreRefusedBeforeTheBody) {
    auto refused = call("set_tray_state", R"({"status":"live","unread":0})", WindowLabel::heads);
    EXPECT_EQ(refused.substr(0, 7), "error: ");
    EXPECT_EQ(refused.find("unknown state"), std::string::npos);
    // The title still shows the initial status, so the refused call changed nothing.
    EXPECT_EQ(title(), "Checking your status\u2026 \u00B7 Vellumtide Talk");

    std::string settled;
    // A caller on the built-in page is refused even from the main window.
    shell.dispatcher().dispatch("get_autostart", "{}",
                                Caller{WindowLabel::main, "vellumtide://localhost/index.html"},
                                [&](CommandOutcome o) { settled = o ? "ok" : o.error(); });
    EXPECT_NE(settled, "ok");
}

TEST_F(ShellCommands, IntegrationsAreRegistered) {
    EXPECT_EQ(call("set_autostart", R"({"enabled":true})"), "true");
    EXPECT_EQ(call("get_autostart", "{}"), "true");
    // The address is lowercased with its @ percent-encoded, and the empty message is replaced by
    // the default invitation text, also percent-encoded.
    EXPECT_EQ(call("open_teams_chat", R"({"address":"Ana@Example.com","message":""})"), "null");
    ASSERT_EQ(sim.url_opener.opened.size(), 1u);
    EXPECT_EQ(
        sim.url_opener.opened[0],
        "msteams:/l/chat/0/0?users=ana%40example.com&message=Join%20me%20on%20Vellumtide%20Talk.");
}

}  // namespace
}  // namespace vt
