// Faults the real shell meets in daily use, injected while it runs: each peer on the bus
// leaves and comes back, the web origin goes down and up, the disk fills up, the program is
// killed (SIGKILL) or told to end (SIGTERM) in the middle of its work. Each case ends with
// the shell working again and nothing lost, checked through the demo page and the files;
// the README's "Reliability" table lists them with their results.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "e2e_session.hpp"
#include "support/fake_session_services.hpp"
#include "support/pulse_daemon.hpp"

namespace vt::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* strace = "/usr/bin/strace";
constexpr std::string_view message_id = "9b2e4c1a-5d7f-4e3b-8a6c-2f1d0e9b8c7a";
constexpr std::string_view newer_version = "0.2.3";
constexpr std::string_view staged_name = "VellumtideTalk_0.2.3_x64-setup.run";
constexpr std::string_view installer_bytes =
    "#!/bin/sh\n# A release made by the fault tests; it installs nothing.\nexit 0\n";
// The update host serves the installer under its signed name.
constexpr std::string_view stalled_line = "[demo] stalled VellumtideTalk_0.2.3_";
const std::string offline_title = "Offline, live is off \u00b7 Vellumtide Talk";

// The daemon keeps volumes as cubic 16-bit steps; what comes back is within a step.
constexpr double within_a_step = 0.002;

class FaultTest : public E2eTest {
protected:
    void TearDown() override {
        // The shell first, so that nothing writes into a file system being taken away.
        if (session_ && session_->shell_process() != nullptr) session_->shell_process()->stop();
        for (const auto& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
        E2eTest::TearDown();
    }

    // The server, then the shell with its page loaded.
    void start(const fs::path& updates = {}, const std::vector<std::string>& more = {}) {
        ASSERT_TRUE(session_->start_server(updates, more));
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        ASSERT_TRUE(session_->wait_for_main_load()) << session_->output_tail();
    }

    json invoke(const std::string& name, const json& args = json::object()) {
        auto report = session_->run_action({{"do", "invoke"}, {"name", name}, {"args", args}});
        if (!report) {
            ADD_FAILURE() << name << ": " << report.error();
            return json();
        }
        return report->at("detail");
    }
    json app_info() {
        json detail = invoke("get_app_info");
        EXPECT_EQ(detail.value("ok", false), true) << detail.dump();
        return detail.value("result", json(nullptr));
    }

    std::optional<json> page_event(const std::string& name, const std::string& member,
                                   const std::string& value, std::uint64_t from) {
        return session_->wait_for_entry(
            [&](const json& entry) {
                return entry.value("kind", "") == "event" && entry.value("name", "") == name &&
                       entry.value("window", "") == "main" && entry["detail"].is_object() &&
                       entry["detail"].value(member, "") == value;
            },
            from);
    }

    // Quit from the tray, then a new start on the same home.
    void restart_shell() {
        auto quit = session_->quit_item();
        ASSERT_TRUE(quit) << "no Quit entry in the tray menu";
        (void)session_->click_menu_item(*quit);
        ASSERT_EQ(session_->shell().wait_exit(step_limit), 0) << session_->output_tail();
        const auto from = session_->log_end();
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        ASSERT_TRUE(session_->wait_for_main_load(from)) << session_->output_tail();
    }

    // What the shells of this test wrote to their standard error, whole.
    std::string shell_output() {
        std::string text;
        for (int n = 1; n <= 4; ++n)
            text += testing::file_bytes(session_->home() / ("shell-" + std::to_string(n) + ".log"))
                        .value_or("");
        return text;
    }

    // --- the disk ---------------------------------------------------------------------------

    // A small tmpfs over `folder` (emptied), for as long as the test runs.
    void mount_small_disk(const fs::path& folder) {
        if (const auto& why = mount_isolation_failure(); why)
            GTEST_SKIP() << "no mount namespace of the test's own: " << *why;
        ASSERT_EQ(
            ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700"),
            0)
            << "mount tmpfs on " << folder << ": " << std::strerror(errno);
        mounts_.push_back(folder);
    }
    // Fills the file system holding `folder` until it has no room left; the filler goes
    // with free_disk().
    void fill_disk(const fs::path& folder) {
        const fs::path filler = folder / "filler";
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(64 * 1024, 'x');
        std::size_t size = block.size();
        int error = 0;
        while (size > 0) {
            auto wrote = ::write(fd, block.data(), size);
            if (wrote < 0) {
                error = errno;
                if (error != ENOSPC) break;
                size /= 2;  // the last pages, a smaller write at a time
                continue;
            }
        }
        ::close(fd);
        ASSERT_EQ(error, ENOSPC) << std::strerror(error);
        fillers_.push_back(filler);
    }
    void free_disk() {
        for (const auto& filler : fillers_) fs::remove(filler);
        fillers_.clear();
    }

    // --- updates ------------------------------------------------------------------------------

    fs::path updates() { return session_->home() / "updates"; }
    fs::path data_folder() { return session_->home() / "data" / std::string(config::identifier); }

    // The stand-in installer signed with the build's update key as the stable ring's 0.2.3.
    void publish() {
        const fs::path input = session_->home() / "release-input.run";
        testing::write_bytes(input, installer_bytes);
        auto tool = session_->launch_program(
            VT_RELEASE_TOOL,
            {"--installer", input.string(), "--secret-key", VT_E2E_UPDATE_SECRET_KEY, "--version",
             std::string(newer_version), "--ring", "stable", "--host",
             "localhost:" + std::to_string(web_port), "--out",
             (updates() / "desktop/stable").string()},
            "release.log");
        ASSERT_TRUE(tool->started()) << tool->error();
        ASSERT_EQ(tool->wait_exit(step_limit), 0) << session_->output_tail();
    }

    // Files under the data folder whose names end with `suffix`, outside WebKit's own.
    std::vector<fs::path> staged_files(std::string_view suffix) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(data_folder() / "updates", ec), end;
             !ec && it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(suffix)) found.push_back(it->path());
        return found;
    }

    // The server's request lines say the shell is halfway through the installer.
    bool download_stalled() {
        return eventually(
            [&] { return session_->server_output().find(stalled_line) != std::string::npos; },
            step_limit);
    }

    // Waits until the update is ready and checks that what is staged is the release, whole.
    void expect_staged_and_ready(std::uint64_t from) {
        auto ready = page_event("qx:update", "action", "ready", from);
        ASSERT_TRUE(ready) << "the page never got 'qx:update' ready\n" << session_->output_tail();
        auto installers = staged_files(".run");
        ASSERT_EQ(installers.size(), 1u);
        EXPECT_EQ(installers[0].filename(), staged_name);
        EXPECT_EQ(testing::file_bytes(installers[0]), installer_bytes);
        EXPECT_EQ(staged_files(".part"), std::vector<fs::path>{});
        json info = app_info();
        EXPECT_EQ(info.value("update_check", json(nullptr)), "verified-not-installed");
        ASSERT_TRUE(info["update"].is_object()) << info.dump();
        EXPECT_EQ(info["update"].value("version", ""), newer_version);
    }

    // Nothing the shell would install: no staged record and install_update refuses.
    void expect_nothing_trusted() {
        json info = app_info();
        EXPECT_TRUE(info["update"].is_null()) << info.dump();
        json asked = invoke("install_update");
        EXPECT_EQ(asked.value("ok", true), false) << asked.dump();
        EXPECT_EQ(asked.value("error", ""), "No update is ready to install.") << asked.dump();
    }

    std::vector<fs::path> mounts_;
    std::vector<fs::path> fillers_;
};

// --- peers on the bus ----------------------------------------------------------------------

using BusPeerFaultTest = FaultTest;

// The notification daemon dies and another starts, one that reads bodies as markup: the
// next toast reaches the new one, written for it, and its click opens the message.
TEST_F(BusPeerFaultTest, ToastsShowAgainAfterTheNotificationServiceRestarts) {
    ASSERT_TRUE(session_->start_window_manager());
    ASSERT_TRUE(session_->start_notifications());
    start();
    if (HasFatalFailure()) return;
    auto window = session_->main_window();
    ASSERT_TRUE(window);
    XDisplay& x = session_->x();
    ASSERT_TRUE(x.request_close(*window));
    ASSERT_TRUE(eventually([&] { return !x.viewable(*window); }, step_limit));

    auto notify = [&](std::string_view body) {
        return invoke(
            "notify",
            {{"kind", "dm"}, {"messageId", message_id}, {"title", "From Ana"}, {"body", body}});
    };
    json first = notify("one");
    ASSERT_EQ(first.value("ok", false), true) << first.dump();
    ASSERT_EQ(session_->notifications().size(), 1u);

    session_->stop_notifications();
    json unheard = notify("nobody shows this");
    EXPECT_EQ(unheard.value("ok", false), true) << "no service is no error: " << unheard.dump();
    EXPECT_EQ(unheard["result"], 0) << unheard.dump();

    ASSERT_TRUE(session_->start_notifications({"actions", "body", "body-markup"}));
    json again = notify("<b>two</b> & more");
    ASSERT_EQ(again.value("ok", false), true) << again.dump();
    EXPECT_GT(again.value("result", 0), 1) << again.dump();
    auto shown = session_->notifications();
    ASSERT_EQ(shown.size(), 1u) << session_->output_tail();
    EXPECT_EQ(shown[0].body, "&lt;b&gt;two&lt;/b&gt; &amp; more")
        << "the new service reads markup, so the text must be escaped for it";

    const auto from = session_->log_end();
    ASSERT_TRUE(session_->click_notification(shown[0].id));
    auto load = session_->wait_for_main_load(from);
    ASSERT_TRUE(load) << "the click did not open the message\n" << session_->output_tail();
    EXPECT_EQ(load->value("name", ""), web_origin + "/app/m/" + std::string(message_id));
    EXPECT_TRUE(eventually([&] { return x.viewable(*window); }, step_limit));
}

// The panel restarts: the icon registers with the new watcher and works there.
TEST_F(BusPeerFaultTest, TheTrayIconComesBackWhenThePanelRestarts) {
    start();
    if (HasFatalFailure()) return;
    auto item = session_->tray_item();
    ASSERT_TRUE(item);

    ASSERT_TRUE(session_->restart_watcher());
    auto again = session_->tray_item(step_limit);
    ASSERT_TRUE(again) << "the icon never registered with the new watcher";
    EXPECT_EQ(*again, *item);

    json set = invoke("set_tray_state", {{"status", "live"}, {"unread", 2}});
    ASSERT_EQ(set.value("ok", false), true) << set.dump();
    EXPECT_TRUE(eventually(
        [&] {
            return session_->tray_tooltip_title() == "Vellumtide Talk \u00b7 Live \u00b7 2 unheard";
        },
        step_limit))
        << session_->tray_tooltip_title().value_or("no tooltip");
    auto pause = session_->menu_item([](const MenuItem& m) { return m.label == "_Pause"; });
    ASSERT_TRUE(pause) << "no Pause entry in the menu the new panel reads";
    const auto from = session_->log_end();
    auto clicked = session_->click_menu_item(pause->id);
    ASSERT_TRUE(clicked.value) << clicked.error;
    EXPECT_TRUE(page_event("qx:tray-action", "action", "pause", from));
}

// logind goes and comes back, then the screen saver: the watch keeps running, takes its
// sleep inhibitor again from the new logind, and locks from either reach the page.
TEST_F(BusPeerFaultTest, TheLockWatchKeepsRunningWhenLogindAndTheScreenSaverRestart) {
    ASSERT_TRUE(session_->start_system_bus(testing::fake_session_id));
    auto logind = std::make_unique<testing::FakeLogind>(session_->system_bus_address());
    ASSERT_EQ(logind->error(), "");
    auto saver = std::make_unique<testing::FakeScreenSaver>(session_->bus_address());
    ASSERT_EQ(saver->error(), "");
    start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return logind->inhibitors() == 1; }, start_limit));

    logind.reset();
    logind = std::make_unique<testing::FakeLogind>(session_->system_bus_address());
    ASSERT_EQ(logind->error(), "");
    EXPECT_TRUE(eventually([&] { return logind->inhibitors() == 1; }, step_limit))
        << "the shell never took a sleep inhibitor from the new logind";
    auto from = session_->log_end();
    logind->lock();
    EXPECT_TRUE(page_event("qx:session", "action", "lock", from)) << "a lock from the new logind";
    from = session_->log_end();
    logind->prepare_for_sleep(true);
    EXPECT_TRUE(page_event("qx:session", "action", "sleep", from));
    logind->prepare_for_sleep(false);
    logind->unlock();

    saver.reset();
    saver = std::make_unique<testing::FakeScreenSaver>(session_->bus_address());
    ASSERT_EQ(saver->error(), "");
    from = session_->log_end();
    // The bus tells the shell of the new owner in its own time; the saver says it again.
    EXPECT_TRUE(eventually(
        [&] {
            saver->active_changed(false);
            saver->active_changed(true);
            return page_event("qx:session", "action", "lock", from).has_value();
        },
        step_limit))
        << "a lock from the new screen saver";
    EXPECT_EQ(app_info().value("lock_watch", ""), "running");
}

// The sound server is killed while others are lowered and started again: the shell does
// not hang on it, and the new server's players are lowered and put back.
TEST_F(BusPeerFaultTest, DuckingWorksAfterPulseAudioRestarts) {
    testing::PulseDaemon pulse(session_->home() / "pulse");
    auto started = pulse.start();
    if (pulse.not_installed()) GTEST_SKIP() << started;
    ASSERT_EQ(started, "");
    pid_t before = pulse.play_elsewhere();
    ASSERT_TRUE(pulse.playing({before}));
    start();
    if (HasFatalFailure()) return;

    auto linear = [&](pid_t player) -> double {
        auto streams = pulse.streams();
        auto stream = streams.find(player);
        return stream == streams.end() ? -1 : stream->second.linear();
    };
    auto reaches = [&](pid_t player, double expected) {
        return eventually([&] { return std::abs(linear(player) - expected) <= within_a_step; },
                          step_limit);
    };
    auto duck = [&](bool on) {
        json detail = invoke("duck_audio", {{"on", on}});
        ASSERT_EQ(detail.value("ok", false), true) << detail.dump();
    };
    duck(true);
    ASSERT_TRUE(reaches(before, 0.3)) << linear(before);

    pulse.stop(SIGKILL);
    ASSERT_EQ(pulse.start(), "");
    pid_t first = pulse.play_elsewhere();
    pid_t second = pulse.play_elsewhere();
    ASSERT_TRUE(pulse.playing({first, second}));
    ASSERT_TRUE(pulse.set_volume(first, std::to_string(testing::raw_pulse_volume(0.8))));

    duck(true);
    EXPECT_TRUE(reaches(first, 0.24)) << linear(first);
    EXPECT_TRUE(reaches(second, 0.3)) << linear(second);
    duck(false);
    EXPECT_TRUE(reaches(first, 0.8)) << linear(first);
    EXPECT_TRUE(reaches(second, 1.0)) << linear(second);
}

// --- the web origin ------------------------------------------------------------------------

using OriginFaultTest = FaultTest;

// The server dies while the page is open and the page reloads: the window shows the
// built-in offline page (its probe marks the title offline) rather than an error page, and
// goes back to the web application once the server answers again.
TEST_F(OriginFaultTest, APageReloadedWhileTheOriginIsDownComesBackThroughTheOfflinePage) {
    start();
    if (HasFatalFailure()) return;
    auto window = session_->main_window();
    ASSERT_TRUE(window);
    auto reload = session_->run_action({{"do", "reload"}, {"after", 2000}});
    ASSERT_TRUE(reload) << reload.error();
    session_->kill_server();

    XDisplay& x = session_->x();
    EXPECT_TRUE(eventually([&] { return x.title(*window) == offline_title; }, step_limit))
        << "the window never went to the offline page; its title is "
        << x.title(*window).value_or("none") << "\n"
        << session_->output_tail();

    ASSERT_TRUE(session_->start_server());
    auto load = session_->wait_for_main_load(0, step_limit);
    ASSERT_TRUE(load) << "the window never came back to the web application\n"
                      << session_->output_tail();
    EXPECT_EQ(load->value("name", ""), app_url);
    EXPECT_EQ(load->at("detail").value("qx", false), true);
    EXPECT_EQ(app_info().value("version", ""), config::build_version());
}

// The server dies halfway through the installer: nothing half-downloaded is staged or
// trusted, the page keeps working once the server is back, and the next check (at the next
// start; in one run it comes hours later) downloads it whole and verifies it.
TEST_F(OriginFaultTest, ADownloadCutOffStagesNothingAndTheNextCheckVerifiesIt) {
    publish();
    if (HasFatalFailure()) return;
    start(updates(), {"--stall-installers"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(session_->server().open_updates());
    ASSERT_TRUE(download_stalled()) << session_->output_tail();
    session_->kill_server();

    ASSERT_TRUE(session_->start_server(updates()));
    ASSERT_TRUE(
        eventually([&] { return app_info().value("update_check", json(nullptr)) == "unreachable"; },
                   step_limit))
        << "the cut-off download was not reported unreachable";
    expect_nothing_trusted();
    EXPECT_EQ(staged_files(".run"), std::vector<fs::path>{});
    EXPECT_EQ(staged_files(".part"), std::vector<fs::path>{}) << "a failed download leaves no part";

    restart_shell();
    if (HasFatalFailure()) return;
    const auto from = session_->log_end();
    ASSERT_TRUE(session_->server().open_updates());
    expect_staged_and_ready(from);
}

// --- a full disk ---------------------------------------------------------------------------

using FullDiskFaultTest = FaultTest;

// Every settings file the page can change, saved while the settings folder's disk is full:
// the old file stays whole, nothing half-written is left, the user hears of it, and the
// same save works once there is room again.
TEST_F(FullDiskFaultTest, SettingsSavesFailClearlyAndKeepTheOldFiles) {
    mount_small_disk(session_->config_home());
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string old_hotkeys =
        R"({"mode":"hold","pause":"Ctrl+Alt+Shift+F10","talk":"Ctrl+Alt+Space"})";
    const std::string old_heads = R"({"enabled":true})";
    const std::string old_ring = R"({"learntAt":1700000000,"ring":"stable"})";
    ASSERT_TRUE(session_->write_setting("hotkeys.json", old_hotkeys));
    ASSERT_TRUE(session_->write_setting("heads.json", old_heads));
    ASSERT_TRUE(session_->write_setting("ring.json", old_ring));
    start();
    if (HasFatalFailure()) return;

    struct Case {
        std::string command;
        json args;
        std::string file;
        std::string old_bytes;
        std::optional<std::string> page_error;  // what the page hears, if it hears of it
        std::optional<std::string> log_line;    // what the shell writes, if it says so
    };
    const std::vector<Case> cases = {
        {"set_heads",
         {{"enabled", false}},
         "heads.json",
         old_heads,
         "Couldn't save the chat heads setting.",
         std::nullopt},
        {"set_hotkey",
         {{"request", {{"action", "mode"}, {"mode", "toggle"}}}},
         "hotkeys.json",
         old_hotkeys,
         std::nullopt,
         "[hotkeys] could not save the talk key choice"},
        {"set_release_ring",
         {{"ring", "beta"}},
         "ring.json",
         old_ring,
         std::nullopt,
         "[ring] could not save the release ring"},
    };
    fill_disk(session_->settings_folder());
    if (HasFatalFailure()) return;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        json detail = invoke(c.command, c.args);
        if (c.page_error) {
            EXPECT_EQ(detail.value("ok", true), false) << detail.dump();
            EXPECT_EQ(detail.value("error", ""), *c.page_error) << detail.dump();
        } else {
            EXPECT_EQ(detail.value("ok", false), true) << detail.dump();
        }
        if (c.log_line) {
            EXPECT_TRUE(eventually(
                [&] { return shell_output().find(*c.log_line) != std::string::npos; }, step_limit))
                << "the shell never said: " << *c.log_line;
        }
        EXPECT_EQ(testing::file_bytes(session_->settings_folder() / c.file), c.old_bytes);
        EXPECT_FALSE(fs::exists(session_->settings_folder() / (c.file + ".tmp")))
            << "a half-written file was left behind";
    }

    free_disk();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        json detail = invoke(c.command, c.args);
        EXPECT_EQ(detail.value("ok", false), true) << detail.dump();
        auto saved = testing::file_bytes(session_->settings_folder() / c.file);
        ASSERT_TRUE(saved);
        auto parsed = json::parse(*saved, nullptr, false);
        EXPECT_TRUE(parsed.is_object()) << *saved;
        EXPECT_NE(*saved, c.old_bytes) << "the save did not happen once there was room";
    }
}

// The data folder's disk fills up before the update is downloaded: the installer cannot be
// written, so nothing is staged or trusted (the update still counts as verified), and the
// next check with room again stages it whole.
TEST_F(FullDiskFaultTest, StagingOnAFullDiskTrustsNothingAndTheNextCheckStagesIt) {
    mount_small_disk(session_->home() / "data");
    if (IsSkipped() || HasFatalFailure()) return;
    publish();
    if (HasFatalFailure()) return;
    start(updates());
    if (HasFatalFailure()) return;
    fill_disk(session_->home() / "data");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(session_->server().open_updates());
    ASSERT_TRUE(eventually(
        [&] { return app_info().value("update_check", json(nullptr)) == "verified-not-installed"; },
        step_limit))
        << session_->output_tail();
    expect_nothing_trusted();
    EXPECT_EQ(staged_files(".run"), std::vector<fs::path>{});
    EXPECT_EQ(staged_files(".part"), std::vector<fs::path>{});

    free_disk();
    restart_shell();
    if (HasFatalFailure()) return;
    const auto from = session_->log_end();
    ASSERT_TRUE(session_->server().open_updates());
    expect_staged_and_ready(from);
}

// --- killed ----------------------------------------------------------------------------------

using KilledFaultTest = FaultTest;

// SIGKILL at the moment a settings save replaces the file (strace delivers it as the shell
// enters the rename): the next start finds the old file whole and uses it, and the next
// save goes through.
TEST_F(KilledFaultTest, KilledDuringASettingsSaveTheNextStartFindsTheOldFileWhole) {
    const std::string old_hotkeys =
        R"({"mode":"hold","pause":"Ctrl+Alt+Shift+F10","talk":"Ctrl+Alt+Space"})";
    const std::string new_hotkeys =
        R"({"mode":"toggle","pause":"Ctrl+Alt+Shift+F10","talk":"Ctrl+Alt+Space"})";
    ASSERT_TRUE(session_->write_setting("hotkeys.json", old_hotkeys));
    const fs::path hotkeys = session_->settings_folder() / "hotkeys.json";
    const fs::path staged = session_->settings_folder() / "hotkeys.json.tmp";
    if (::access(strace, X_OK) != 0) GTEST_SKIP() << strace << " is not installed";
    ASSERT_TRUE(session_->start_server());
    // strace matches a rename by the name it moves away from.
    auto& traced = session_->start_shell_under(
        {strace, "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
         "trace=rename,renameat,renameat2", "-e", "inject=rename,renameat,renameat2:signal=KILL",
         "-P", staged.string()});
    ASSERT_TRUE(traced.started()) << traced.error();
    ASSERT_TRUE(session_->wait_for_main_load()) << session_->output_tail();

    auto posted = session_->server().post_action(
        {{"do", "invoke"},
         {"name", "set_hotkey"},
         {"args", {{"request", {{"action", "mode"}, {"mode", "toggle"}}}}}});
    ASSERT_TRUE(posted) << posted.error();
    // strace ends as its tracee did.
    ASSERT_EQ(traced.wait_exit(step_limit), 128 + SIGKILL) << session_->output_tail();
    EXPECT_EQ(testing::file_bytes(hotkeys), old_hotkeys);
    // Killed between the two steps: the new choice whole beside the old file.
    EXPECT_EQ(testing::file_bytes(staged), new_hotkeys);

    // A new server: the old one would hand the killed shell's unanswered action out again.
    ASSERT_TRUE(session_->start_server());
    auto& shell = session_->start_shell();
    ASSERT_TRUE(shell.started()) << shell.error();
    ASSERT_TRUE(session_->wait_for_main_load()) << session_->output_tail();
    json info = invoke("get_hotkeys");
    EXPECT_EQ(info["result"].value("mode", ""), "hold") << info.dump();
    json saved = invoke("set_hotkey", {{"request", {{"action", "mode"}, {"mode", "toggle"}}}});
    EXPECT_EQ(saved.value("ok", false), true) << saved.dump();
    EXPECT_TRUE(eventually([&] { return testing::file_bytes(hotkeys) == new_hotkeys; }, step_limit))
        << testing::file_bytes(hotkeys).value_or("(no file)");
    EXPECT_FALSE(fs::exists(staged)) << "the next save reuses the leftover and moves it";
}

// SIGKILL halfway through the installer's download, a staged installer changed on disk
// meanwhile: the next start trusts neither the part nor the file, and its check downloads,
// verifies and stages the release anew.
TEST_F(KilledFaultTest, KilledDuringStagingTheNextStartVerifiesBeforeTrusting) {
    publish();
    if (HasFatalFailure()) return;
    start(updates(), {"--stall-installers"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(session_->server().open_updates());
    ASSERT_TRUE(download_stalled()) << session_->output_tail();
    ASSERT_TRUE(eventually([&] { return !staged_files(".part").empty(); }, step_limit));
    ASSERT_TRUE(session_->shell().signal(SIGKILL));
    ASSERT_EQ(session_->shell().wait_exit(step_limit), 128 + SIGKILL);
    session_->shell().stop();

    // What a killed run leaves: its part, and here also an installer under the staged name
    // that is not the release.
    auto parts = staged_files(".part");
    ASSERT_EQ(parts.size(), 1u);
    const fs::path planted = parts[0].parent_path() / staged_name;
    testing::write_bytes(planted, "#!/bin/sh\necho not the release\n");

    ASSERT_TRUE(session_->start_server(updates()));
    auto& shell = session_->start_shell();
    ASSERT_TRUE(shell.started()) << shell.error();
    ASSERT_TRUE(session_->wait_for_main_load()) << session_->output_tail();
    expect_nothing_trusted();

    const auto from = session_->log_end();
    ASSERT_TRUE(session_->server().open_updates());
    expect_staged_and_ready(from);
}

// --- told to end -----------------------------------------------------------------------------

using SigtermFaultTest = FaultTest;

// SIGTERM (log-out, `kill`) while the talk key is held ends the program the way Quit does:
// the page hears the talk cancelled, and the program ends with status 0.
TEST_F(SigtermFaultTest, SigtermWhileTheTalkKeyIsHeldCancelsTheTalkFirst) {
    start();
    if (HasFatalFailure()) return;
    const std::vector<std::string> talk_key{"Control_L", "Alt_L", "space"};
    const auto from = session_->log_end();
    for (const auto& key : talk_key) ASSERT_TRUE(session_->x().key_down(key)) << key;
    EXPECT_TRUE(page_event("qx:ptt", "action", "start", from)) << "holding the key started no talk";

    ASSERT_TRUE(session_->shell().signal(SIGTERM));
    EXPECT_EQ(session_->shell().wait_exit(step_limit), 0) << session_->output_tail();
    for (auto key = talk_key.rbegin(); key != talk_key.rend(); ++key)
        (void)session_->x().key_up(*key);
    EXPECT_TRUE(page_event("qx:ptt", "action", "cancel", from))
        << "the page never heard the talk cancelled";
}

// SIGTERM while other players are lowered puts them back before the program ends.
TEST_F(SigtermFaultTest, SigtermWhileSoundIsLoweredPutsTheSoundBack) {
    testing::PulseDaemon pulse(session_->home() / "pulse");
    auto started = pulse.start();
    if (pulse.not_installed()) GTEST_SKIP() << started;
    ASSERT_EQ(started, "");
    pid_t player = pulse.play_elsewhere();
    ASSERT_TRUE(pulse.playing({player}));
    ASSERT_TRUE(pulse.set_volume(player, std::to_string(testing::raw_pulse_volume(0.8))));
    start();
    if (HasFatalFailure()) return;
    auto linear = [&] {
        auto streams = pulse.streams();
        auto stream = streams.find(player);
        return stream == streams.end() ? -1.0 : stream->second.linear();
    };
    json detail = invoke("duck_audio", {{"on", true}});
    ASSERT_EQ(detail.value("ok", false), true) << detail.dump();
    ASSERT_TRUE(eventually([&] { return std::abs(linear() - 0.24) <= within_a_step; }, step_limit))
        << linear();

    ASSERT_TRUE(session_->shell().signal(SIGTERM));
    EXPECT_EQ(session_->shell().wait_exit(step_limit), 0) << session_->output_tail();
    EXPECT_NEAR(linear(), 0.8, within_a_step) << "the sound stayed lowered";
}

}  // namespace
}  // namespace vt::e2e
