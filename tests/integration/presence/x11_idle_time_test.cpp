/*
 * Checks X11 idle time against an Xvfb of the test's own: idle time grows while nothing happens,
 * and one synthetic pointer move brings it back under a second. A display that cannot be reached
 * gives neither a connection nor a reading.
 */
#include "platform/linux/x11_idle_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integration/keys/x_test_server.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Idle time grows while nobody touches the keyboard or mouse and starts again from zero at
// the next input.
TEST(X11IdleTime, GrowsWhileIdleAndResetsOnInput) {
    testing::XvfbServer server;
    if (!server.error().empty()) GTEST_SKIP() << server.error();
    X11IdleTime idle(server.display());
    ASSERT_TRUE(idle.connected()) << idle.connected().error();
    auto input = testing::open_display(server.display());
    ASSERT_TRUE(input);

    auto first = idle.since_last_input();
    ASSERT_TRUE(first.has_value());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<std::chrono::milliseconds> later = first;
    // Polls every 50 ms until idle time has grown by a full second, a reading fails, or 20 s pass;
    // a failed reading leaves later empty, which the assertion below reports.
    while (later && *later < *first + 1000ms && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        later = idle.since_last_input();
    }
    ASSERT_TRUE(later.has_value());
    EXPECT_GE(*later, *first + 1000ms);

    XTestFakeRelativeMotionEvent(input.get(), 5, 5, 0);
    // Waits until the server has handled the motion, so the next reading already counts it.
    XSync(input.get(), False);
    auto after_input = idle.since_last_input();
    ASSERT_TRUE(after_input.has_value());
    EXPECT_LT(*after_input, 1000ms);
    EXPECT_LT(*after_input, *later);
}

TEST(X11IdleTime, NoDisplayMeansNoIdleTime) {
    X11IdleTime idle(":999999");
    EXPECT_FALSE(idle.connected());
    EXPECT_FALSE(idle.since_last_input().has_value());
}

}  // namespace
}  // namespace vt
