// The page bridge and the navigation rules as the web application meets them: the demo
// page on the web origin calls commands through window.qx; frames of other origins, new
// windows and navigations away from the allowed set get nowhere; start at sign-in writes
// and removes the XDG autostart entry.
#include <filesystem>
#include <string>

#include "e2e_session.hpp"
#include "support/temp_folder.hpp"

namespace vt::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BridgeTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(session_->start_server());
        auto& shell = session_->start_shell();
        ASSERT_TRUE(shell.started()) << shell.error();
        auto load = session_->wait_for_main_load();
        ASSERT_TRUE(load) << "the main window never loaded the web application";
        ASSERT_EQ(load->value("name", ""), app_url);
        ASSERT_EQ(load->at("detail").value("qx", false), true)
            << "window.qx must exist on the web origin";
    }

    // Runs `invoke` of `name` in the main page and returns the action report.
    json invoke(const std::string& name, const json& args = json::object()) {
        auto report = session_->run_action({{"do", "invoke"}, {"name", name}, {"args", args}});
        EXPECT_TRUE(report) << report.error();
        return report ? report->at("detail") : json();
    }

    fs::path autostart_entry() const {
        return session_->config_home() / "autostart" / "ai.vellumtide.talk.desktop";
    }
};

TEST_F(BridgeTest, CommandsFromTheWebOriginAreAnswered) {
    auto answer = invoke("get_autostart");
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_EQ(answer["result"], false) << answer.dump();

    // The bridge's own refusals reach the page as strings.
    auto unknown = invoke("Get_Autostart");
    EXPECT_EQ(unknown.value("ok", true), false) << unknown.dump();
    EXPECT_EQ(unknown["error"], "unknown command Get_Autostart") << unknown.dump();
    auto wrong_type = invoke("set_autostart", {{"enabled", "true"}});
    EXPECT_EQ(wrong_type.value("ok", true), false) << wrong_type.dump();
    EXPECT_TRUE(wrong_type["error"].is_string() &&
                wrong_type["error"].get<std::string>().starts_with(
                    "invalid args for command set_autostart: key enabled"))
        << wrong_type.dump();
    EXPECT_FALSE(fs::exists(autostart_entry())) << "a refused call changed the registration";
}

TEST_F(BridgeTest, StartAtSignInWritesAndRemovesTheAutostartEntry) {
    auto on = invoke("set_autostart", {{"enabled", true}});
    ASSERT_EQ(on.value("ok", false), true) << on.dump();
    EXPECT_EQ(on["result"], true);
    auto entry = testing::file_bytes(autostart_entry());
    ASSERT_TRUE(entry) << "no entry at " << autostart_entry();
    // The entry starts this very program, hidden.
    auto executable = fs::canonical(VT_SHELL_EXECUTABLE).string();
    EXPECT_NE(entry->find("\nExec=\"" + executable + "\" --autostarted\n"), std::string::npos)
        << *entry;
    EXPECT_EQ(invoke("get_autostart")["result"], true);

    auto again = invoke("set_autostart", {{"enabled", true}});
    EXPECT_EQ(again["result"], true) << "switching on twice stays on";

    auto off = invoke("set_autostart", {{"enabled", false}});
    ASSERT_EQ(off.value("ok", false), true) << off.dump();
    EXPECT_EQ(off["result"], false);
    EXPECT_FALSE(fs::exists(autostart_entry())) << "switching off must remove the entry";
    EXPECT_EQ(invoke("get_autostart")["result"], false);
}

TEST_F(BridgeTest, NewWindowsAreRefused) {
    for (const std::string& url :
         {app_url, std::string("https://127.0.0.1:47443/app"), std::string("about:blank")}) {
        SCOPED_TRACE(url);
        auto report = session_->run_action({{"do", "open_window"}, {"url", url}});
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->at("detail")["result"].is_null())
            << "window.open must return null: " << report->dump();
        EXPECT_EQ(report->at("detail").value("opened", true), false) << report->dump();
    }
    // No page ever loaded anywhere but in the shell's two windows: the main window on the
    // web application, the chat heads overlay on its own page.
    for (const auto& entry : session_->entries()) {
        if (entry.value("kind", "") == "load") {
            bool heads = entry.value("window", "") == "heads";
            EXPECT_EQ(entry.value("name", ""), heads ? app_url + "/heads" : app_url)
                << entry.dump();
        }
    }
}

// Another origin on the same host (the certificate would be accepted there, so only the
// navigation rule keeps the window out), the web origin's host by its address (whose
// certificate the shell does not accept), and plain http on the web origin's port.
constexpr int other_port = web_port + 1;

class NavigationTest : public BridgeTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(NavigationTest, IsCancelledAndThePageStays) {
    const std::string& url = GetParam();
    auto other = session_->start_other_server(other_port);
    ASSERT_TRUE(other) << other.error();

    auto from = session_->log_end();
    auto report = session_->run_action({{"do", "navigate"}, {"url", url}});
    ASSERT_TRUE(report) << report.error();
    // The page still answers: it is the same page, never unloaded. WebKit stops the page's
    // pending requests when the navigation starts, so the demo server may hand the next
    // action to the long poll the page just abandoned; a later one then reaches the page.
    Result<nlohmann::json> answer = fail("not asked");
    for (int attempt = 0; attempt < 4 && !answer; ++attempt)
        answer = session_->run_action({{"do", "invoke"}, {"name", "get_autostart"}}, 12s);
    ASSERT_TRUE(answer) << "the page stopped answering after navigating to " << url << ": "
                        << answer.error();
    EXPECT_EQ(answer->at("detail").value("ok", false), true) << answer->dump();
    EXPECT_EQ(answer->value("host", ""), "localhost:" + std::to_string(web_port));
    // The overlay's page may load whenever it likes; the main window's must not load again.
    for (const auto& entry : session_->entries()) {
        if (entry.value("index", std::uint64_t{0}) >= from && entry.value("window", "") == "main") {
            EXPECT_NE(entry.value("kind", ""), "load") << entry.dump();
        }
    }
    auto elsewhere = other->client->log(0);
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    EXPECT_TRUE(elsewhere->entries.empty())
        << "a page of the other origin loaded: " << elsewhere->entries.front().dump();
}

INSTANTIATE_TEST_SUITE_P(
    OtherOrigins, NavigationTest,
    ::testing::Values("https://localhost:" + std::to_string(other_port) + "/app",
                      "https://127.0.0.1:" + std::to_string(web_port) + "/app",
                      "http://localhost:" + std::to_string(web_port) + "/app"));

TEST_F(BridgeTest, AFrameOfAnotherOriginCannotCall) {
    auto added = session_->run_action(
        {{"do", "frame_invoke"}, {"name", "set_autostart"}, {"args", {{"enabled", true}}}});
    ASSERT_TRUE(added) << added.error();
    ASSERT_EQ(added->at("detail").value("ok", false), true) << added->dump();
    auto id = added->at("detail")["id"];

    auto report = session_->wait_for_entry(
        [&](const json& entry) {
            return entry.value("kind", "") == "action" &&
                   entry.value("name", "") == "frame_invoke" && entry["detail"].is_object() &&
                   entry["detail"].value("from", "") == "frame" && entry["detail"]["id"] == id;
        },
        0, 20s);
    // Whatever became of the frame, its call must not have reached the shell.
    EXPECT_FALSE(fs::exists(autostart_entry())) << "the frame's call reached the shell";
    EXPECT_EQ(invoke("get_autostart")["result"], false);
    if (!report)
        GTEST_SKIP() << "the frame of https://127.0.0.1:" << web_port
                     << " never loaded: the shell accepts the test certificate for the web "
                        "origin's host (localhost) only";
    const auto& detail = report->at("detail");
    EXPECT_EQ(detail.value("ok", true), false) << detail.dump();
    EXPECT_EQ(detail.value("qx", true), false) << "window.qx exists in a sub-frame";
    EXPECT_NE(detail.value("parentQx", ""), "present") << detail.dump();
}

}  // namespace
}  // namespace vt::e2e
