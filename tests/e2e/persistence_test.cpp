// What a user keeps from one start to the next: signed in to the web application today,
// still signed in tomorrow, whether the program ended through the tray's Quit or was asked
// to end by the desktop (log-out and `systemctl --user stop` send SIGTERM to all its
// processes); the settings it wrote come back whole; and what WebKit keeps is out of other
// users' reach, even under the common umask 022 in a home others may enter.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "e2e_session.hpp"
#include "support/others_access.hpp"

namespace vt::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string script_cookie = "vt_layout=compact";

class PersistenceTest : public E2eTest {
protected:
    void SetUp() override {
        // Inherited by the programs the session starts, WebKit's processes among them.
        old_umask_ = ::umask(022);
        E2eTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // A home other users may enter, as on many machines.
        for (const auto& folder : {session_->home(), session_->home() / "data"})
            fs::permissions(folder, static_cast<fs::perms>(0755));
        ASSERT_TRUE(session_->start_server());
    }
    void TearDown() override {
        E2eTest::TearDown();
        ::umask(old_umask_);
    }

    // A new start of the program, once its page has loaded: the page's load entry.
    json start() {
        const auto from = session_->log_end();
        auto& shell = session_->start_shell();
        EXPECT_TRUE(shell.started()) << shell.error();
        auto load = session_->wait_for_main_load(from);
        if (!load) {
            ADD_FAILURE() << "the web application never loaded\n" << session_->output_tail();
            return nullptr;
        }
        return *load;
    }
    static std::string account(const json& load) {
        return load.is_object() ? load["detail"].value("account", "(none)") : "(no load)";
    }

    json action(const json& what) {
        auto report = session_->run_action(what);
        if (!report) {
            ADD_FAILURE() << report.error();
            return nullptr;
        }
        EXPECT_EQ(report->at("detail").value("ok", false), true) << report->dump();
        return report->at("detail").value("result", json(nullptr));
    }

    mode_t old_umask_ = 022;
};

TEST_F(PersistenceTest, SignedInTodayIsSignedInAfterQuitAndAfterSigterm) {
    EXPECT_EQ(account(start()), "");
    // As the user does it, through the page's form: the server's session cookie is HttpOnly
    // and Secure. The page keeps a cookie of its own too.
    const auto from = session_->log_end();
    action({{"do", "sign_in"}, {"name", "Ada Lovelace"}});
    auto signed_in = session_->wait_for_main_load(from);
    ASSERT_TRUE(signed_in) << session_->output_tail();
    ASSERT_EQ(account(*signed_in), "Ada Lovelace") << signed_in->dump();
    EXPECT_EQ(action({{"do", "cookie"},
                      {"set", script_cookie + "; Path=/; Max-Age=31536000; Secure; SameSite=Lax"}}),
              script_cookie);
    action({{"do", "invoke"}, {"name", "set_heads"}, {"args", {{"enabled", false}}}});

    // Quit from the tray, start again.
    auto quit = session_->quit_item();
    ASSERT_TRUE(quit) << "no Quit entry in the tray menu";
    (void)session_->click_menu_item(*quit);
    ASSERT_EQ(session_->shell().wait_exit(step_limit), 0) << session_->output_tail();
    EXPECT_EQ(account(start()), "Ada Lovelace");
    EXPECT_EQ(action({{"do", "cookie"}}), script_cookie) << "and the page never sees the session";

    // The desktop ends the session: SIGTERM to every process of the program at once.
    ::kill(-session_->shell().pid(), SIGTERM);
    ASSERT_EQ(session_->shell().wait_exit(step_limit), 0) << "SIGTERM must end it as Quit does\n"
                                                          << session_->output_tail();
    // Its files are whole: the web view's store and the settings it wrote.
    EXPECT_EQ(account(start()), "Ada Lovelace");
    EXPECT_EQ(action({{"do", "cookie"}}), script_cookie);
    EXPECT_EQ(testing::file_bytes(session_->settings_folder() / "heads.json"),
              R"({"enabled":false})");
    auto heads = action({{"do", "invoke"}, {"name", "get_heads_info"}});
    EXPECT_EQ(heads.value("enabled", true), false) << heads.dump();

    // Signing out is kept too.
    const auto before_sign_out = session_->log_end();
    action({{"do", "sign_out"}});
    auto signed_out = session_->wait_for_main_load(before_sign_out);
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(account(*signed_out), "");
}

TEST_F(PersistenceTest, NothingWebKitKeepsIsReadableByOtherUsers) {
    if (!testing::can_become_another_user()) GTEST_SKIP() << "trying another user needs root";
    // An earlier version's data folder, made open to others, with a control file beside it
    // that others may read.
    const fs::path data_home = session_->home() / "data";
    const fs::path data = data_home / std::string(config::identifier);
    fs::create_directories(data / "webview");
    fs::permissions(data, static_cast<fs::perms>(0755));
    fs::permissions(data / "webview", static_cast<fs::perms>(0755));
    testing::write_bytes(data_home / "control", "others may read this");
    fs::permissions(data_home / "control", static_cast<fs::perms>(0644));

    EXPECT_EQ(account(start()), "");
    const auto from = session_->log_end();
    action({{"do", "sign_in"}, {"name", "Ada"}});
    ASSERT_TRUE(session_->wait_for_main_load(from));
    action({{"do", "cookie"}, {"set", script_cookie + "; Max-Age=600; Secure"}});
    EXPECT_TRUE(fs::exists(data / "webview" / "cookies.sqlite"));

    auto readable = testing::readable_by(data_home);
    ASSERT_TRUE(readable) << "could not try as another user";
    std::sort(readable->begin(), readable->end());
    EXPECT_EQ(*readable, (std::vector<fs::path>{data_home, data_home / "control"}));
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace vt::e2e
