// Signed updates as a user meets them. The release tool signs a newer release with the
// build's update key and the demo server offers it as the stable ring's latest.json; the
// real shell, installed from its own ".run" into the test's home folder, finds it, verifies
// and stages it, tells the page, lists it in its app information and offers it in the tray.
// A real newer build, signed by the development publisher too, is installed all the way: the
// shell ends, the installer puts it in place and starts it, and the new version says what it
// replaced and finds the user still signed in. A stand-in without the publisher's signature,
// and a real installer changed after the publisher signed it, are refused at the last step
// while the shell stays. The same shell run from the build tree is not an installed copy: it
// stages the update but will not replace itself. A release signed with any other key is
// refused and nothing is staged. The channel is held until the page has loaded, so that the
// page is there to hear what the first check finds. Behind a workplace proxy, the only way out
// of the shell's network, the page, the update and the publisher's revocation lists all come
// through it; a host the proxy settings exempt is reached directly.
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "e2e_session.hpp"

namespace vt::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* newer_version = "0.2.3";
constexpr const char* staged_name = "VellumtideTalk_0.2.3_x64-setup.run";
constexpr const char* installer_bytes =
    "#!/bin/sh\n# A release made by the end-to-end tests; it installs nothing.\nexit 0\n";

class UpdateTest : public E2eTest {
protected:
    // Signs the release with `secret_key` into the folder the server serves: the stand-in
    // installer, or `installer` with the development publisher's signature appended first.
    void publish(const fs::path& secret_key, const std::optional<fs::path>& installer = {},
                 const fs::path& out = {}, bool sign_publisher = true) {
        auto input = installer.value_or(session_->home() / "release-input.run");
        if (!installer) testing::write_bytes(input, installer_bytes);
        std::vector<std::string> args{
            "--installer",  input.string(),
            "--secret-key", secret_key.string(),
            "--version",    newer_version,
            "--ring",       "stable",
            "--host",       "localhost:" + std::to_string(web_port),
            "--out",        (out.empty() ? updates() / "desktop/stable" : out).string()};
        if (installer && sign_publisher) {
            const fs::path pki = VT_E2E_PKI_DIR;
            args.insert(args.end(), {"--sign-cert", (pki / "signer.pem").string(), "--sign-key",
                                     (pki / "signer.key").string(), "--sign-chain",
                                     (pki / "issuing-ca.pem").string()});
        }
        auto tool = session_->launch_program(VT_RELEASE_TOOL, args, "release.log");
        ASSERT_TRUE(tool->started()) << tool->error();
        ASSERT_EQ(tool->wait_exit(step_limit), 0) << session_->output_tail();
    }

    // The installer of `program` as the release tool makes it, for `version`.
    fs::path make_installer(const std::string& program, const std::string& version) {
        const fs::path out = session_->home() / ("installer-" + version);
        auto maker = session_->launch_program(
            VT_RELEASE_TOOL,
            {"--make-installer", "--program", program, "--out", out.string(), "--version", version},
            "make-installer-" + version + ".log");
        EXPECT_TRUE(maker->started()) << maker->error();
        EXPECT_EQ(maker->wait_exit(step_limit), 0) << session_->output_tail();
        return out / ("VellumtideTalk_" + version + std::string(config::installer_file_suffix));
    }

    // The shell installed as a user installs it: its installer made by the release tool and
    // run by /bin/sh in the test's home folder. The installed program, through "current".
    fs::path install_shell() {
        const fs::path run_file =
            make_installer(VT_SHELL_EXECUTABLE, std::string(config::build_version()));
        auto installer =
            session_->launch_program("/bin/sh", {run_file.string(), "--no-start"}, "install.log");
        EXPECT_TRUE(installer->started()) << installer->error();
        EXPECT_EQ(installer->wait_exit(step_limit), 0) << session_->output_tail();
        return program_folder() / "current/vellumtide-talk";
    }
    fs::path program_folder() {
        return session_->home() / "data" / std::string(config::identifier) / "program";
    }

    // Ends every installed program still running: a shell the installer started is no child
    // of this test, so the session cannot end it.
    void TearDown() override {
        const auto folder = fs::weakly_canonical(program_folder()).string() + "/";
        std::vector<pid_t> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code unreadable;
            const auto exe = fs::read_symlink(entry.path() / "exe", unreadable).string();
            if (!unreadable && exe.starts_with(folder)) found.push_back(std::stoi(name));
        }
        for (pid_t pid : found) ::kill(pid, SIGKILL);
        E2eTest::TearDown();
    }

    // The shell on the demo server, its page loaded, then the channel opened. The shell is
    // the build tree's program unless another is given.
    void start_and_open_channel(const std::optional<fs::path>& program = std::nullopt) {
        ASSERT_TRUE(session_->start_server(updates()));
        auto& shell = program ? session_->start_shell_from(*program) : session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        ASSERT_TRUE(session_->wait_for_main_load()) << session_->output_tail();
        from_ = session_->log_end();
        ASSERT_TRUE(session_->server().open_updates());
    }

    std::optional<json> wait_for_event(const std::string& name, const std::string& member,
                                       const std::string& value) {
        return session_->wait_for_entry(
            [&](const json& entry) {
                return entry.value("kind", "") == "event" && entry.value("name", "") == name &&
                       entry["detail"].is_object() && entry["detail"].value(member, "") == value;
            },
            from_);
    }

    json app_info() {
        auto report = session_->run_action({{"do", "invoke"}, {"name", "get_app_info"}});
        if (!report) {
            ADD_FAILURE() << report.error();
            return nullptr;
        }
        const json& detail = report->at("detail");
        EXPECT_EQ(detail.value("ok", false), true) << detail.dump();
        return detail.value("result", json(nullptr));
    }

    // The tray's update entry as the menu is now.
    std::optional<MenuItem> update_item() {
        return session_->menu_item(
            [](const MenuItem& item) {
                return item.label.find("update") != std::string::npos ||
                       item.label.starts_with("Update") || item.label.starts_with("Updating");
            },
            0ms);
    }

    // Files under the shell's data folder whose names end with `suffix`.
    std::vector<fs::path> files_named(std::string_view suffix) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(session_->home() / "data", ec), end;
             !ec && it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(suffix)) found.push_back(it->path());
        return found;
    }
    std::vector<fs::path> staged_installers() { return files_named(".run"); }

    fs::path updates() { return session_->home() / "updates"; }

    std::uint64_t from_ = 0;
};

TEST_F(UpdateTest, ASignedReleaseBecomesReadyAndTheTrayOffersIt) {
    publish(VT_E2E_UPDATE_SECRET_KEY);
    const fs::path installed = install_shell();
    ASSERT_TRUE(fs::exists(installed)) << session_->output_tail();
    start_and_open_channel(installed);

    // An installed copy starts at sign-in through the link an update moves.
    auto autostart = session_->run_action(
        {{"do", "invoke"}, {"name", "set_autostart"}, {"args", {{"enabled", true}}}});
    ASSERT_TRUE(autostart) << autostart.error();
    const auto entry =
        testing::file_bytes(session_->config_home() / "autostart/ai.vellumtide.talk.desktop");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("\nExec=\"" + installed.string() + "\" --autostarted\n"),
              std::string::npos)
        << *entry;

    auto ready = wait_for_event("qx:update", "action", "ready");
    ASSERT_TRUE(ready) << "the page never got 'qx:update' ready\n" << session_->output_tail();

    // What was staged is what the release tool was given, byte for byte.
    auto installers = staged_installers();
    ASSERT_EQ(installers.size(), 1u);
    EXPECT_EQ(installers[0].filename(), staged_name);
    EXPECT_EQ(testing::file_bytes(installers[0]), installer_bytes);

    json info = app_info();
    EXPECT_EQ(info.value("update_check", json(nullptr)), "verified-not-installed") << info.dump();
    ASSERT_TRUE(info["update"].is_object()) << info.dump();
    EXPECT_EQ(info["update"].value("version", ""), newer_version);
    EXPECT_EQ(info["update"].value("security", true), false);
    EXPECT_TRUE(info["update"]["hold"].is_string()) << info.dump();

    std::optional<MenuItem> item;
    ASSERT_TRUE(eventually([&] { return (item = update_item()).has_value(); }, step_limit));
    EXPECT_EQ(item->label, "_Restart to update (0.2.3)");
    EXPECT_TRUE(item->enabled);

    // The user asks for it from the tray. The staged installer passes its verification again,
    // but it carries no publisher signature, so nothing is started: the page hears why and
    // the offer goes.
    auto clicked = session_->click_menu_item(item->id);
    ASSERT_TRUE(clicked.value) << clicked.error;
    auto failed = wait_for_event("qx:update-failed", "reason", "authenticode-unsigned");
    ASSERT_TRUE(failed) << "the page never heard the install fail\n" << session_->output_tail();
    EXPECT_TRUE(eventually([&] { return !update_item(); }, step_limit));
    info = app_info();
    EXPECT_TRUE(info["update"].is_null()) << info.dump();
    EXPECT_EQ(info.value("update_check", json(nullptr)), "authenticode-unsigned");
    // Refused before its attempt record: nothing claims an installation was tried.
    EXPECT_EQ(files_named("install-attempt.json"), std::vector<fs::path>{});
    EXPECT_TRUE(session_->shell().running());
}

// The build tree's shell is not an installed copy: asked to install, it refuses before it
// reads the staged installer or writes an attempt record, tells the page why, keeps the
// update staged (its installer can be run by hand) and keeps running; the tray says so.
TEST_F(UpdateTest, ACopyThatIsNotInstalledKeepsTheUpdateAndDoesNotReplaceItself) {
    publish(VT_E2E_UPDATE_SECRET_KEY);
    start_and_open_channel();
    auto ready = wait_for_event("qx:update", "action", "ready");
    ASSERT_TRUE(ready) << "the page never got 'qx:update' ready\n" << session_->output_tail();

    std::optional<MenuItem> item;
    ASSERT_TRUE(eventually([&] { return (item = update_item()).has_value(); }, step_limit));
    auto clicked = session_->click_menu_item(item->id);
    ASSERT_TRUE(clicked.value) << clicked.error;
    auto failed = wait_for_event("qx:update-failed", "reason", "not-installed");
    ASSERT_TRUE(failed) << "the page never heard why\n" << session_->output_tail();

    json info = app_info();
    EXPECT_EQ(info.value("update_check", json(nullptr)), "not-installed");
    ASSERT_TRUE(info["update"].is_object()) << info.dump();
    EXPECT_EQ(info["update"].value("version", ""), newer_version);
    ASSERT_TRUE(info["update_events"].is_array()) << info.dump();
    ASSERT_EQ(info["update_events"].size(), 1u) << info.dump();
    EXPECT_EQ(info["update_events"][0].value("kind", ""), "install-refused");
    EXPECT_EQ(info["update_events"][0].value("class", ""), "not-installed");
    EXPECT_EQ(info["update_events"][0].value("version", ""), newer_version);
    ASSERT_TRUE(eventually(
        [&] {
            item = update_item();
            return item && !item->enabled;
        },
        step_limit));
    EXPECT_EQ(item->label, "Update 0.2.3 needs an installed copy");
    EXPECT_EQ(staged_installers().size(), 1u);
    EXPECT_EQ(files_named("install-attempt.json"), std::vector<fs::path>{});
    EXPECT_TRUE(session_->shell().running());
}

// The whole update as a user meets it. The installed 0.2.2 finds 0.2.3, a real build of the
// program signed as releases are (Minisign, then the development publisher chain, whose
// revocation lists the demo server serves); asked to install, it checks the installer again,
// starts it and ends; the installer waits for it, puts 0.2.3 in place and starts it; the new
// shell loads its page and tells it what it replaced.
TEST_F(UpdateTest, AnInstalledCopyUpdatesItselfAndTheNewVersionSaysWhatItReplaced) {
    const fs::path installed = install_shell();
    ASSERT_TRUE(fs::exists(installed)) << session_->output_tail();
    publish(VT_E2E_UPDATE_SECRET_KEY, make_installer(VT_SHELL_NEXT_EXECUTABLE, newer_version));
    start_and_open_channel(installed);
    auto ready = wait_for_event("qx:update", "action", "ready");
    ASSERT_TRUE(ready) << "the page never got 'qx:update' ready\n" << session_->output_tail();

    // The user is signed in to the web application: the new version must find them so.
    const std::uint64_t signing_in = session_->log_end();
    auto sign_in = session_->run_action({{"do", "sign_in"}, {"name", "Ada"}});
    ASSERT_TRUE(sign_in) << sign_in.error();
    auto signed_in = session_->wait_for_main_load(signing_in);
    ASSERT_TRUE(signed_in) << session_->output_tail();
    ASSERT_EQ(signed_in->at("detail").value("account", ""), "Ada") << signed_in->dump();

    const std::uint64_t before = session_->log_end();
    auto asked = session_->run_action({{"do", "invoke"}, {"name", "install_update"}});
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->at("detail").value("ok", false), true) << asked->dump();
    ASSERT_TRUE(session_->shell().wait_exit(step_limit))
        << "the shell did not end for its installer\n"
        << session_->output_tail();

    // The new version's page, loaded by the shell the installer started.
    auto updated_load = session_->wait_for_main_load(before, start_limit);
    ASSERT_TRUE(updated_load) << "no new shell loaded its page\n" << session_->output_tail();
    // Same data folder, same cookies: still signed in.
    EXPECT_EQ(updated_load->at("detail").value("account", "(none)"), "Ada") << updated_load->dump();
    EXPECT_EQ(fs::read_symlink(program_folder() / "current"), fs::path(newer_version));
    json info = app_info();
    EXPECT_EQ(info.value("version", ""), newer_version) << info.dump();
    EXPECT_EQ(info.value("previous_version", json(nullptr)), "0.2.2") << info.dump();
    ASSERT_TRUE(info["update_events"].is_array()) << info.dump();
    bool installed_event = false;
    for (const auto& event : info["update_events"])
        installed_event = installed_event || event.value("kind", "") == "installed";
    EXPECT_TRUE(installed_event) << info.dump();
    EXPECT_TRUE(info["update"].is_null()) << info.dump();
}

// A release whose installer was changed after the publisher signed it, then signed again
// with the update key (a stolen update key, but not the publisher's): it is staged, but at
// the launch the publisher's signature no longer matches, so nothing runs, the page hears
// why and the shell stays.
TEST_F(UpdateTest, AnInstallerChangedAfterThePublisherSignedItIsRefusedAndTheShellStays) {
    const fs::path installed = install_shell();
    ASSERT_TRUE(fs::exists(installed)) << session_->output_tail();
    const fs::path signed_once = session_->home() / "signed-once";
    publish(VT_E2E_UPDATE_SECRET_KEY, make_installer(VT_SHELL_NEXT_EXECUTABLE, newer_version),
            signed_once);
    std::optional<fs::path> publisher_signed;
    for (const auto& entry : fs::directory_iterator(signed_once))
        if (entry.path().extension() == ".run") publisher_signed = entry.path();
    ASSERT_TRUE(publisher_signed);
    auto bytes = testing::file_bytes(*publisher_signed);
    ASSERT_TRUE(bytes && bytes->size() > 4096);
    (*bytes)[bytes->size() / 2] ^= 0x01;  // inside the archive, far from the signature block
    const fs::path tampered = session_->home() / "tampered.run";
    testing::write_bytes(tampered, *bytes);
    publish(VT_E2E_UPDATE_SECRET_KEY, tampered, {}, false);

    start_and_open_channel(installed);
    auto ready = wait_for_event("qx:update", "action", "ready");
    ASSERT_TRUE(ready) << "the page never got 'qx:update' ready\n" << session_->output_tail();
    auto asked = session_->run_action({{"do", "invoke"}, {"name", "install_update"}});
    ASSERT_TRUE(asked) << asked.error();
    auto failed = wait_for_event("qx:update-failed", "reason", "authenticode-bad-digest");
    ASSERT_TRUE(failed) << "the page never heard the install fail\n" << session_->output_tail();
    json info = app_info();
    EXPECT_EQ(info.value("version", ""), "0.2.2") << info.dump();
    EXPECT_EQ(info.value("update_check", json(nullptr)), "authenticode-bad-digest");
    EXPECT_TRUE(info["update"].is_null()) << info.dump();
    EXPECT_EQ(files_named("install-attempt.json"), std::vector<fs::path>{});
    EXPECT_EQ(fs::read_symlink(program_folder() / "current"), fs::path("0.2.2"));
    EXPECT_TRUE(session_->shell().running());
}

// The demo server in a network whose only way in is an HTTP proxy, named to the shell in
// http_proxy and https_proxy.
class UpdateBehindProxyTest : public UpdateTest {
protected:
    void SetUp() override {
        VT_REQUIRE_PRIVATE_NETWORK();
        session_ = std::make_unique<E2eSession>(SessionOptions{.behind_proxy = true});
        ASSERT_EQ(session_->error(), "");
    }
};

TEST_F(UpdateBehindProxyTest, ThePageTheUpdateAndTheRevocationListsComeThroughTheProxy) {
    const fs::path installed = install_shell();
    ASSERT_TRUE(fs::exists(installed)) << session_->output_tail();
    publish(VT_E2E_UPDATE_SECRET_KEY, make_installer(VT_SHELL_NEXT_EXECUTABLE, newer_version));
    // The offline probe finds the web application through the proxy and the page loads.
    start_and_open_channel(installed);
    EXPECT_TRUE(session_->proxy()->saw("CONNECT localhost:" + std::to_string(web_port)));
    auto ready = wait_for_event("qx:update", "action", "ready");
    ASSERT_TRUE(ready) << "the page never got 'qx:update' ready\n" << session_->output_tail();
    EXPECT_EQ(staged_installers().size(), 1u);

    // Installing checks the publisher's chain with both revocation lists, fetched from the
    // demo server: only the proxy could have carried them.
    const std::uint64_t before = session_->log_end();
    auto asked = session_->run_action({{"do", "invoke"}, {"name", "install_update"}});
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->at("detail").value("ok", false), true) << asked->dump();
    ASSERT_TRUE(session_->shell().wait_exit(step_limit))
        << "the shell did not end for its installer\n"
        << session_->output_tail();
    const auto served = testing::file_bytes(session_->home() / "server.log").value_or("");
    for (const char* list : {"root-ca.crl", "issuing-ca.crl"})
        EXPECT_NE(served.find(std::string("[demo] GET /pki/") + list + " 200"), std::string::npos)
            << list;
    ASSERT_TRUE(session_->wait_for_main_load(before, start_limit))
        << "no new shell loaded its page\n"
        << session_->output_tail();
    EXPECT_EQ(app_info().value("version", ""), newer_version);
}

// no_proxy names the web application's host: the shell goes there directly, though the
// proxy the settings name does not even answer.
TEST_F(UpdateTest, AHostTheProxySettingsExemptIsReachedDirectly) {
    for (const char* variable : {"http_proxy", "https_proxy"})
        session_->add_environment(std::string(variable) + "=http://127.0.0.1:9");
    session_->add_environment("no_proxy=localhost");
    publish(VT_E2E_UPDATE_SECRET_KEY);
    start_and_open_channel();
    auto ready = wait_for_event("qx:update", "action", "ready");
    ASSERT_TRUE(ready) << "the page never got 'qx:update' ready\n" << session_->output_tail();
    EXPECT_EQ(staged_installers().size(), 1u);
}

TEST_F(UpdateTest, AReleaseSignedWithAnotherKeyIsRefusedAndNothingStaged) {
    auto other_key = session_->home() / "other.key";
    auto maker = session_->launch_program(
        VT_MINISIGN,
        {"-G", "-W", "-p", (session_->home() / "other.pub").string(), "-s", other_key.string()},
        "minisign.log");
    ASSERT_TRUE(maker->started()) << maker->error();
    ASSERT_EQ(maker->wait_exit(step_limit), 0) << session_->output_tail();
    publish(other_key);
    start_and_open_channel();

    auto refused = wait_for_event("qx:update-failed", "reason", "unknown-key");
    ASSERT_TRUE(refused) << "the page never heard of the refusal\n" << session_->output_tail();

    json info = app_info();
    EXPECT_EQ(info.value("update_check", json(nullptr)), "unknown-key");
    EXPECT_TRUE(info["update"].is_null()) << info.dump();
    ASSERT_TRUE(info["update_events"].is_array()) << info.dump();
    ASSERT_EQ(info["update_events"].size(), 1u) << info.dump();
    EXPECT_EQ(info["update_events"][0].value("kind", ""), "check-refused");
    EXPECT_EQ(info["update_events"][0].value("class", ""), "unknown-key");
    EXPECT_EQ(info["update_events"][0].value("version", ""), newer_version);
    EXPECT_TRUE(staged_installers().empty());
    EXPECT_FALSE(update_item());
}

}  // namespace
}  // namespace vt::e2e
