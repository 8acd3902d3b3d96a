// The X11 side-button hook against an Xvfb of the test's own, clicked through XTest, with
// a plain window under the pointer standing for the program the user clicks into.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/keys/x_test_server.hpp"
#include "platform/linux/x11_side_buttons.hpp"

namespace vt {
namespace {

using testing::DisplayPtr;
using testing::fake_button;
using testing::next_event;
using testing::open_display;
using testing::Recorder;
using testing::x_timeout;
using testing::XvfbServer;

struct Input {
    bool down;
    std::uint8_t button;
    bool operator==(const Input&) const = default;
};

void PrintTo(const Input& input, std::ostream* out) {
    *out << "side button " << static_cast<unsigned>(input.button) << (input.down ? " down" : " up");
}

// What the window under the pointer received: X button number and press or release.
struct Click {
    unsigned button;
    bool down;
    bool operator==(const Click&) const = default;
};

void PrintTo(const Click& click, std::ostream* out) {
    *out << "button " << click.button << (click.down ? " press" : " release");
}

// Threads of this process with that name.
int threads_named(const std::string& name) {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
            std::string line;
            if (std::getline(comm, line) && line == name) ++count;
        }
        closedir(tasks);
    }
    return count;
}

class X11SideButtonsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_.error().empty()) GTEST_SKIP() << "no X server: " << server_.error();
        input_ = open_display(server_.display());
        app_ = open_display(server_.display());
        ASSERT_TRUE(input_ && app_);
        window_ = XCreateSimpleWindow(app_.get(), XDefaultRootWindow(app_.get()), 0, 0, 400, 400, 0,
                                      0, 0);
        XSelectInput(app_.get(), window_,
                     ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XMapWindow(app_.get(), window_);
        XFlush(app_.get());
        auto deadline = std::chrono::steady_clock::now() + x_timeout;
        for (;;) {
            auto event = next_event(app_.get(), deadline);
            ASSERT_TRUE(event) << "the window was never mapped";
            if (event->type == MapNotify) break;
        }
        XTestFakeMotionEvent(input_.get(), 0, 200, 200, 0);
        XSync(input_.get(), False);
        hooks_ = std::make_unique<X11SideButtonHooks>(server_.display());
    }

    void click(unsigned button) {
        fake_button(input_.get(), button, true);
        fake_button(input_.get(), button, false);
    }

    // The window's clicks up to and including `last`; what came before it arrived first.
    std::vector<Click> clicks_until(Click last) {
        std::vector<Click> clicks;
        auto deadline = std::chrono::steady_clock::now() + x_timeout;
        while (clicks.empty() || clicks.back() != last) {
            auto event = next_event(app_.get(), deadline);
            if (!event) {
                ADD_FAILURE() << "the window never saw the last click";
                break;
            }
            if (event->type == ButtonPress || event->type == ButtonRelease)
                clicks.push_back({event->xbutton.button, event->type == ButtonPress});
        }
        return clicks;
    }

    // Another client holding a side button the way a hook would.
    DisplayPtr hold_elsewhere(unsigned button) {
        DisplayPtr other = open_display(server_.display());
        XGrabButton(other.get(), button, AnyModifier, XDefaultRootWindow(other.get()), False,
                    ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None, None);
        XSync(other.get(), False);
        return other;
    }

    XvfbServer server_;
    DisplayPtr input_;
    DisplayPtr app_;
    Window window_ = 0;
    Recorder<Input> inputs_;
    std::unique_ptr<X11SideButtonHooks> hooks_;
};

TEST_F(X11SideButtonsTest, SwallowedButtonNeverReachesTheWindowAndPassedOneDoes) {
    auto id = hooks_->start([this](const SideButtonInput& input) {
        inputs_.add({input.down, input.button});
        return input.button == 1;
    });
    ASSERT_NE(id, 0u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        inputs_.clear();
        click(8);
        click(9);
        EXPECT_EQ(clicks_until({9, false}), (std::vector<Click>{{9, true}, {9, false}}));
        EXPECT_EQ(inputs_.items(), (std::vector<Input>{{true, 1}, {false, 1}, {true, 2}}));
    }
    // Ordinary buttons never pass through the hook.
    click(1);
    EXPECT_EQ(clicks_until({1, false}), (std::vector<Click>{{1, true}, {1, false}}));
    EXPECT_TRUE(hooks_->stop(id));
}

TEST_F(X11SideButtonsTest, ButtonHeldByAnotherClientRefusesTheHook) {
    for (unsigned held : {8u, 9u}) {
        SCOPED_TRACE(held);
        DisplayPtr other = hold_elsewhere(held);
        ASSERT_TRUE(other);
        EXPECT_EQ(hooks_->start([](const SideButtonInput&) { return true; }), 0u);
        EXPECT_EQ(threads_named("vt-side-buttons"), 0) << "a refused hook left its thread";
        // Nothing of the refused hook stays grabbed: the other button still reaches the window.
        unsigned free_button = held == 8 ? 9 : 8;
        click(free_button);
        EXPECT_EQ(clicks_until({free_button, false}),
                  (std::vector<Click>{{free_button, true}, {free_button, false}}));
    }
    auto id = hooks_->start([](const SideButtonInput&) { return true; });
    EXPECT_NE(id, 0u) << "the hook is taken once the other client let go";
    EXPECT_TRUE(hooks_->stop(id));
}

TEST_F(X11SideButtonsTest, StopRemovesTheGrab) {
    auto id = hooks_->start([](const SideButtonInput&) { return true; });
    ASSERT_NE(id, 0u);
    EXPECT_EQ(threads_named("vt-side-buttons"), 1);
    EXPECT_TRUE(hooks_->stop(id));
    EXPECT_EQ(threads_named("vt-side-buttons"), 0);
    click(8);
    click(9);
    EXPECT_EQ(clicks_until({9, false}),
              (std::vector<Click>{{8, true}, {8, false}, {9, true}, {9, false}}));
    EXPECT_FALSE(hooks_->stop(id)) << "already stopped";
    EXPECT_FALSE(hooks_->stop(id + 100)) << "never started";
}

TEST_F(X11SideButtonsTest, OnAWaylandSessionNoHookIsStarted) {
    // Through XWayland a grab would see only presses over the shell's own windows: a talk
    // key that works there and nowhere else is worse than none.
    X11SideButtonHooks wayland(server_.display(), false);
    EXPECT_FALSE(wayland.usable());
    EXPECT_TRUE(hooks_->usable());
    bool called = false;
    EXPECT_EQ(wayland.start([&](const SideButtonInput&) { return called = true; }), 0u);
    EXPECT_EQ(threads_named("vt-side-buttons"), 0);
    click(8);
    EXPECT_EQ(clicks_until({8, false}), (std::vector<Click>{{8, true}, {8, false}}));
    EXPECT_FALSE(called);
}

TEST_F(X11SideButtonsTest, ProcedureMayStopItsOwnHook) {
    std::atomic<std::uint64_t> id{0};
    std::atomic<bool> stopped{false};
    id = hooks_->start([&](const SideButtonInput& input) {
        if (input.down) stopped = hooks_->stop(id);
        inputs_.add({input.down, input.button});
        return true;
    });
    ASSERT_NE(id.load(), 0u);
    click(8);
    ASSERT_TRUE(inputs_.wait_for([](const auto& items) { return !items.empty(); }));
    EXPECT_TRUE(stopped);
    // The hook is gone once its thread has ended; then the window gets the button again.
    auto deadline = std::chrono::steady_clock::now() + x_timeout;
    while (threads_named("vt-side-buttons") != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    click(9);
    auto clicks = clicks_until({9, false});
    // The release of the swallowed press may come after the hook is gone, and then reaches
    // the window on its own; its press never does.
    if (!clicks.empty() && clicks.front() == Click{8, false}) clicks.erase(clicks.begin());
    EXPECT_EQ(clicks, (std::vector<Click>{{9, true}, {9, false}}));
}

TEST(X11SideButtons, UnopenableDisplayRefusesTheHook) {
    X11SideButtonHooks hooks(":4095");
    EXPECT_EQ(hooks.start([](const SideButtonInput&) { return true; }), 0u);
}

}  // namespace
}  // namespace vt
