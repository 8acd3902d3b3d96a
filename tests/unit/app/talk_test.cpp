/*
 * Tests push-to-talk on the main window as it shows the web app: talk_event turns key presses and
 * releases into start, stop or cancel scripts sent to the page, and talk_watchdog_tick and quit
 * end a talk in progress. The fixture's simulated clock drives time, so each test controls exactly
 * when the watchdog fires.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/page_events.hpp"
#include "app/talk.hpp"
#include "support/shell_fixture.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

struct Talk : ::testing::Test, testing::ShellFixture {
    void SetUp() override { open_main_on_web_app(); }
    void set_toggle(bool on) {
        cx.state.talk.with([&](TalkTimingSection& t) { t.toggle = on; });
    }
    // Runs presses (false) and releases (true) and returns the actions the page got.
    std::vector<std::string> keys(std::initializer_list<bool> released) {
        for (bool r : released) {
            talk_event(cx, r, sim.clock.monotonic());
            sim.clock.advance(100ms);
        }
        std::vector<std::string> actions;
        for (auto& s : main_scripts()) {
            for (auto a : {TalkAction::start, TalkAction::stop, TalkAction::cancel})
                if (s == ptt_script(a)) actions.emplace_back(to_string(a));
        }
        return actions;
    }
};

TEST_F(Talk, HoldAndToggleTable) {
    using V = std::vector<std::string>;
    // In hold mode the second press changes nothing; only the release stops the talk.
    EXPECT_EQ(keys({false, false, true}), (V{"start", "stop"}));  // repeat press ignored
    EXPECT_EQ(keys({true}), (V{"start", "stop"}));                // stray release: nothing
    set_toggle(true);
    // The list is cumulative, so the four events added only one start and one stop: in toggle mode
    // each press flips the state and releases do nothing.
    EXPECT_EQ(keys({false, true, false, true}), (V{"start", "stop", "start", "stop"}));
}

TEST_F(Talk, WatchdogStopsAtOneHundredTwentyFiveSecondsOnTheMonotonicClock) {
    talk_event(cx, false, sim.clock.monotonic());
    // 124,999ms is one millisecond short of the 125-second limit, so the next tick must not stop
    // the talk; only the tick after one more millisecond does.
    sim.clock.advance(124'999ms);
    sim.clock.set_wall(sim.clock.wall() + std::chrono::hours(5));  // wall jump: no effect
    EXPECT_FALSE(talk_watchdog_tick(cx, sim.clock.monotonic()));
    sim.clock.advance(1ms);
    EXPECT_TRUE(talk_watchdog_tick(cx, sim.clock.monotonic()));
    EXPECT_EQ(main_scripts().back(), ptt_script(TalkAction::stop));
    // The later release sends nothing.
    auto before = main_scripts().size();
    talk_event(cx, true, sim.clock.monotonic());
    EXPECT_EQ(main_scripts().size(), before);
}

TEST_F(Talk, QuitWhileTalkingCancelsBeforeExit) {
    talk_event(cx, false, sim.clock.monotonic());
    // The talk that is in progress is cancelled rather than stopped, and its start time is cleared
    // before the app exits with status 0.
    quit(cx);
    EXPECT_EQ(main_scripts().back(), ptt_script(TalkAction::cancel));
    EXPECT_EQ(sim.webview.exit_status(), 0);
    EXPECT_FALSE(cx.state.talk.snapshot().talk_start.has_value());
}

TEST_F(Talk, QuitWhileIdleSendsNothing) {
    quit(cx);
    EXPECT_TRUE(main_scripts().empty());
    EXPECT_EQ(sim.webview.exit_status(), 0);
}

}  // namespace
}  // namespace vt
