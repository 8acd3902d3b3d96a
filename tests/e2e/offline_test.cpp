// Starting while the web application cannot be reached: the main window shows the
// built-in offline page, the tray and title say offline, attempts back off (5 s, then
// 10 s), the page's "Try again" button asks for an attempt at once, and once the server
// answers the window moves to the web application and the tray goes back to checking; a
// window sent back to the built-in page later goes back to the web application.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e_session.hpp"

namespace vt::e2e {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

const std::string offline_title = "Offline, live is off \u00b7 Vellumtide Talk";
const std::string offline_tooltip = "Vellumtide Talk \u00b7 Offline, live is off";
const std::string checking_title = "Checking your status\u2026 \u00b7 Vellumtide Talk";
const std::string checking_tooltip = "Vellumtide Talk \u00b7 Checking your status\u2026";

// Every failed attempt marks the shell offline and refreshes the tray, which sets the
// window title again: one title change per attempt. Changes closer together than a second
// belong to one attempt (start-up refreshes the tray too).
std::vector<std::uint32_t> attempt_times(const std::vector<TitleChange>& changes) {
    std::vector<std::uint32_t> times;
    for (const auto& change : changes) {
        if (change.title != offline_title) continue;
        if (times.empty() || change.server_ms - times.back() >= 1000)
            times.push_back(change.server_ms);
    }
    return times;
}

using OfflineTest = E2eTest;

TEST_F(OfflineTest, BacksOffUntilTheServerAnswersAndTryAgainRetriesAtOnce) {
    auto& shell = session_->start_shell();
    ASSERT_TRUE(shell.started()) << shell.error();
    auto window = session_->main_window();
    ASSERT_TRUE(window) << "the main window never appeared";
    auto& x = session_->x();
    x.watch_titles(*window);
    // Was the first attempt over before the watch began? Then the first change seen is
    // the second attempt's.
    bool first_seen = x.title(*window) != offline_title;

    ASSERT_TRUE(eventually([&] { return x.title(*window) == offline_title; }, step_limit))
        << "the title never said offline; it says " << x.title(*window).value_or("nothing");
    EXPECT_TRUE(
        eventually([&] { return session_->tray_tooltip_title() == offline_tooltip; }, step_limit))
        << "the tray tooltip never said offline";

    // The waits: 5 s after the first attempt, then 10 s. On a busy machine the built-in page
    // may finish its first load only after the first attempt has begun; that load asks for
    // an attempt at once, as "Try again" does, which adds one early attempt and does not
    // double the wait. So: wait for the doubled wait, allow one short gap at the start only.
    auto gaps = [&] {
        auto times = attempt_times(x.title_changes());
        std::vector<std::uint32_t> out;
        for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
        return out;
    };
    auto doubled = [](const std::vector<std::uint32_t>& g) {
        return std::ranges::find_if(g, [](std::uint32_t gap) { return gap >= 9500U; });
    };
    ASSERT_TRUE(eventually(
        [&] {
            auto g = gaps();
            return doubled(g) != g.end();
        },
        60s))
        << "no wait of 10 s was seen; " << attempt_times(x.title_changes()).size() << " attempts";
    auto third_seen_at = SteadyClock::now();
    auto seen = gaps();
    auto ten = doubled(seen);
    EXPECT_LE(*ten, 14000U) << "after a wait that ran out, the wait doubles to 10 s";
    std::ptrdiff_t before = ten - seen.begin();
    if (before >= 1) {
        EXPECT_GE(*(ten - 1), 4500U) << "the first wait is 5 s";
        EXPECT_LE(*(ten - 1), 8000U) << "the first wait is 5 s";
    }
    if (before >= 2) {
        EXPECT_EQ(before, 2) << "more than one attempt came early";
        EXPECT_TRUE(first_seen) << "an early attempt the first attempt did not precede";
        EXPECT_LT(seen.front(), 4500U);
    } else if (first_seen) {
        EXPECT_EQ(before, 1) << "the first attempt was seen, but not a 5 s wait after it";
    }

    // Now waiting 20 s. The server comes up, and the user presses "Try again", which the
    // offline page focused when the shell first told it about the wait.
    ASSERT_TRUE(session_->start_server());
    ASSERT_TRUE(x.focus(*window));
    ASSERT_TRUE(x.press_key("Return"));

    auto load = session_->wait_for_main_load(0, step_limit);
    ASSERT_TRUE(load) << "the web application never loaded";
    auto loaded_after = SteadyClock::now() - third_seen_at;
    EXPECT_LT(loaded_after, 16s) << "no attempt at once: the load came with the regular one";
    EXPECT_EQ(load->value("name", ""), app_url);
    EXPECT_EQ(load->at("detail").value("qx", false), true);

    EXPECT_TRUE(eventually([&] { return x.title(*window) == checking_title; }, step_limit))
        << "the title says " << x.title(*window).value_or("nothing");
    EXPECT_TRUE(
        eventually([&] { return session_->tray_tooltip_title() == checking_tooltip; }, step_limit));
}

// The probe has ended once the web application loaded. When the page then sends the window
// to the built-in page, the window must not stay on "Connecting…": the probe starts again
// and, the server being there, takes the window straight back to the web application.
TEST_F(OfflineTest, BuiltinPageShownLaterGoesBackToTheApp) {
    ASSERT_TRUE(session_->start_server());
    auto& shell = session_->start_shell();
    ASSERT_TRUE(shell.started()) << shell.error();
    auto first = session_->wait_for_main_load();
    ASSERT_TRUE(first) << "the web application never loaded";
    ASSERT_EQ(first->value("name", ""), app_url);

    auto from = session_->log_end();
    auto report =
        session_->run_action({{"do", "navigate"}, {"url", "vellumtide://localhost/index.html"}});
    ASSERT_TRUE(report) << report.error();
    // Only the probe navigates the window to the web application: a second load of it is
    // the window coming back.
    auto again = session_->wait_for_main_load(from, step_limit);
    ASSERT_TRUE(again) << "the window stayed on the built-in page";
    EXPECT_EQ(again->value("name", ""), app_url);
    EXPECT_EQ(again->at("detail").value("qx", false), true);
}

}  // namespace
}  // namespace vt::e2e
