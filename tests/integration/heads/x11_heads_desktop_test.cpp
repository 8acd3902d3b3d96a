// The overlay's desktop adapter against X servers of the tests' own, with plain X windows:
// the capture-exclusion refusal and its probe window, window facts and class names, monitors
// and work areas and how long they are kept, the full-screen facts and the focus, with and
// without a window manager (openbox).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/x11_foreground_window.hpp"
#include "platform/linux/x11_heads_desktop.hpp"
#include "support/xvfb_server.hpp"
// Last: Xlib's macros would rewrite names in the headers above.
#include "integration/heads/x_windows.hpp"
#include "support/window_manager.hpp"

namespace vt {
namespace {

using testing::eventually;
using testing::WindowManager;
using testing::XvfbServer;
using testing::XWindows;
using Options = XWindows::Options;

// A clock the test moves by hand: cached facts can then only change through the server's
// notices, or when the test lets them age.
struct ManualClock {
    // Held through a shared pointer so that every function() copy and advance() read and move the
    // same time point; a plain member would be copied into the lambda and never move.
    std::shared_ptr<X11HeadsDesktop::Clock::time_point> at =
        std::make_shared<X11HeadsDesktop::Clock::time_point>(X11HeadsDesktop::Clock::now());
    std::function<X11HeadsDesktop::Clock::time_point()> function() const {
        // The pointer is captured by value, so the desktop's clock stays valid on its own and
        // still sees each later advance().
        return [at = at] { return *at; };
    }
    // Const because only the shared time point changes, never the pointer; tests can call it
    // through the const fixture member.
    void advance(std::chrono::milliseconds by) const { *at += by; }
};

class OwnDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine without Xvfb skips every test here rather than failing it.
        if (!server_.error().empty()) GTEST_SKIP() << "no X server: " << server_.error();
        // Held for the whole test: Xvfb resets its properties when its last client leaves.
        x_ = std::make_unique<XWindows>(server_.display());
        ASSERT_TRUE(*x_);
        // Made after x_, so the test's own connection already keeps the server's properties alive.
        // The hand clock means cached facts age only through advance().
        desktop_ = std::make_unique<X11HeadsDesktop>(server_.display(), clock_.function());
        ASSERT_TRUE(desktop_->connected()) << desktop_->connected().error();
    }

    // Used by the tests that need a real manager; when none can be started, the test is skipped
    // rather than failed.
    void start_window_manager() {
        manager_ = std::make_unique<WindowManager>(server_.display());
        if (!manager_->error().empty()) GTEST_SKIP() << manager_->error();
    }

    // Sets one of the server's monitors (RandR 1.5) as a display tool would. The one that
    // takes the server's output replaces the monitor the server made for it.
    void set_monitor(const char* name, const PixelRect& rect, bool primary,
                     bool takes_output = false) {
        // One output slot is allocated only when the monitor is to take the server's output;
        // otherwise the monitor lists none.
        XRRMonitorInfo* monitor = XRRAllocateMonitor(x_->get(), takes_output ? 1 : 0);
        ASSERT_NE(monitor, nullptr);
        if (takes_output) {
            XRRScreenResources* resources = XRRGetScreenResources(x_->get(), x_->root());
            ASSERT_NE(resources, nullptr);
            ASSERT_GT(resources->noutput, 0);
            // The server's first output is the one moved, so its old server-made monitor
            // disappears and only the monitors set here remain.
            monitor->outputs[0] = resources->outputs[0];
            XRRFreeScreenResources(resources);
        }
        monitor->name = x_->atom(name);
        monitor->primary = primary ? True : False;
        monitor->x = rect.left;
        monitor->y = rect.top;
        monitor->width = static_cast<int>(rect.width());
        monitor->height = static_cast<int>(rect.height());
        monitor->mwidth = 300;
        monitor->mheight = 200;
        // Sync waits for the server's answer, so a refused monitor shows up as an error code right
        // here and is not lost later in the stream.
        X11ErrorTrap trap(x_->get());
        XRRSetMonitor(x_->get(), x_->root(), monitor);
        EXPECT_EQ(trap.sync(), Success) << "the server refused the monitor";
        // Frees the allocated monitor with its outputs array; the server keeps its own copy.
        XRRFreeMonitors(monitor);
    }

    // Plays a window manager's part in its properties only: a check window naming itself.
    Window pretend_window_manager() {
        // Unmapped and 1x1, so it never covers or takes focus from the test's windows.
        Window check = x_->make({0, 0, 1, 1}, Options().unmapped());
        // Both the root and the check window must name the same window. The tests show that frame
        // extents and work areas count only once this pair is in place.
        x_->set_cardinals(check, "_NET_SUPPORTING_WM_CHECK", {static_cast<long>(check)}, XA_WINDOW);
        x_->set_cardinals(x_->root(), "_NET_SUPPORTING_WM_CHECK", {static_cast<long>(check)},
                          XA_WINDOW);
        return check;
    }

    // The screen geometry from which the server's single monitor {0, 0, 1024, 768} comes.
    XvfbServer server_{"1024x768x24"};
    std::unique_ptr<XWindows> x_;
    ManualClock clock_;
    std::unique_ptr<X11HeadsDesktop> desktop_;
    std::unique_ptr<WindowManager> manager_;
};

// --- capture exclusion ---

TEST_F(OwnDesktop, CaptureExclusionIsRefusedOnARealProbeWindow) {
    std::uintptr_t probe = desktop_->create_probe_window();
    // Zero would mean no window was made; the attributes below check a 1x1 unmapped window at the
    // origin.
    ASSERT_NE(probe, 0u);
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(x_->get(), static_cast<Window>(probe), &attributes), 0);
    EXPECT_EQ(attributes.x, 0);
    EXPECT_EQ(attributes.y, 0);
    EXPECT_EQ(attributes.width, 1);
    EXPECT_EQ(attributes.height, 1);
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    EXPECT_TRUE(desktop_->is_window(probe));

    // Even on a real window the request is refused, and the refusal can be read back as false
    // rather than unknown.
    EXPECT_FALSE(desktop_->set_capture_exclusion(probe));
    EXPECT_EQ(desktop_->capture_excluded(probe), std::optional<bool>(false));
    EXPECT_EQ(desktop_->no_capture_exclusion_reason(),
              "This desktop can't hide chat heads from screen sharing, so they are off.");

    desktop_->destroy_probe_window(probe);
    EXPECT_FALSE(desktop_->is_window(probe));
    desktop_->destroy_probe_window(probe);  // a second time: ignored
}

// --- window facts ---

TEST_F(OwnDesktop, WindowFactsAndClassNames) {
    // The length is given because the literal holds a NUL: 4 bytes "talk", 1 NUL, 15 bytes of
    // class, 20 in all. class_name reports only the part after the NUL.
    std::string klass("talk\0Vellumtide-talk", 20);
    Window normal = x_->make({10, 10, 200, 100}, Options().klass(klass));
    Window hidden = x_->make({10, 10, 200, 100}, Options().unmapped());
    Window desktop =
        x_->make({0, 0, 1024, 768}, Options().type("_NET_WM_WINDOW_TYPE_DESKTOP").klass(klass));
    Window dock = x_->make({0, 0, 1024, 30}, Options().type("_NET_WM_WINDOW_TYPE_DOCK"));
    Window iconic = x_->make({10, 10, 50, 50});
    // ICCCM's WM_STATE of 3 is the iconic state. The cases below show it makes the window
    // minimised while it still counts as visible.
    x_->set_cardinals(iconic, "WM_STATE", {3, 0}, x_->atom("WM_STATE"));
    Window net_hidden = x_->make({10, 10, 50, 50}, Options().state("_NET_WM_STATE_HIDDEN"));
    Window gone = x_->make({10, 10, 50, 50});
    // Destroyed right away, so its id names no window. The cases show nullopt for it, which
    // differs from the empty name of a live window without WM_CLASS.
    x_->destroy(gone);

    struct Case {
        const char* what;
        Window window;
        bool exists, visible, minimised;
        std::optional<std::string> class_name;
    };
    for (const auto& [what, window, exists, visible, minimised, class_name] :
         std::initializer_list<Case>{
             {"normal", normal, true, true, false, "Vellumtide-talk"},
             {"unmapped, without WM_CLASS", hidden, true, false, false, ""},
             {"desktop type", desktop, true, true, false, "Progman"},
             {"dock type", dock, true, true, false, "Shell_TrayWnd"},
             {"WM_STATE iconic", iconic, true, true, true, ""},
             {"_NET_WM_STATE hidden", net_hidden, true, true, true, ""},
             {"destroyed", gone, false, false, false, std::nullopt},
             {"no window", 0, false, false, false, std::nullopt},
         }) {
        SCOPED_TRACE(what);
        EXPECT_EQ(desktop_->is_window(window), exists);
        EXPECT_EQ(desktop_->is_visible(window), visible);
        EXPECT_EQ(desktop_->is_minimized(window), minimised);
        // The desktop and dock types give fixed names even where WM_CLASS is set, as for the
        // desktop window here.
        EXPECT_EQ(desktop_->class_name(window), class_name);
    }
    // Not an X id at all (what a webview gives off X11).
    EXPECT_FALSE(desktop_->is_window(std::uintptr_t{1} << 40));
}

TEST_F(OwnDesktop, RectanglesWithoutAndWithAFrame) {
    Window window = x_->make({30, 40, 200, 100});
    // The rectangle is kept as left, top, right, bottom: x 30 plus width 200 gives right 230, and
    // y 40 plus height 100 gives bottom 140.
    EXPECT_EQ(desktop_->window_rect(window), (PixelRect{30, 40, 230, 140}));
    EXPECT_EQ(desktop_->client_size(window), (PixelSize{200, 100}));

    // A frame counts only while a manager runs and says so.
    x_->set_cardinals(window, "_NET_FRAME_EXTENTS", {2, 3, 20, 4});
    EXPECT_EQ(desktop_->window_rect(window), (PixelRect{30, 40, 230, 140}));
    pretend_window_manager();
    // Two seconds lets the cached fact about the manager age out, so the check window just made is
    // read.
    clock_.advance(std::chrono::seconds(2));
    // The extents are left 2, right 3, top 20, bottom 4, so {30, 40, 230, 140} grows to {28, 20,
    // 233, 144}. client_size stays 200 by 100.
    EXPECT_EQ(desktop_->window_rect(window), (PixelRect{28, 20, 233, 144}));
    EXPECT_EQ(desktop_->client_size(window), (PixelSize{200, 100}));

    x_->destroy(window);
    // Gone windows give nullopt, not an empty or zero rectangle.
    EXPECT_EQ(desktop_->window_rect(window), std::nullopt);
    EXPECT_EQ(desktop_->client_size(window), std::nullopt);
}

// --- monitors, work areas, scale ---

TEST_F(OwnDesktop, MonitorHoldingMostOfTheWindowElseThePrimary) {
    // The server's own single monitor first.
    auto only = desktop_->monitor_of(0);
    ASSERT_TRUE(only);
    EXPECT_FALSE(only->device_name.empty());
    EXPECT_EQ(only->monitor, (PixelRect{0, 0, 1024, 768}));
    EXPECT_EQ(only->work, only->monitor) << "no window manager: no work area of its own";

    // LEFT-1 takes the output, replacing the server's own monitor, so exactly LEFT-1 and the
    // primary RIGHT-2 remain.
    set_monitor("LEFT-1", {0, 0, 512, 768}, false, true);
    set_monitor("RIGHT-2", {512, 0, 1024, 768}, true);
    // Moved past the monitors' cache age, so the new pair is read on the next call.
    clock_.advance(std::chrono::seconds(2));
    Window mostly_left = x_->make({300, 100, 300, 100});  // 212 px left, 88 right
    Window mostly_right = x_->make({400, 100, 300, 100});
    Window off_screen = x_->make({2000, 2000, 50, 50});
    struct Case {
        Window window;
        const char* name;
    };
    // A window on no monitor, and window 0, fall back to the primary monitor, RIGHT-2.
    for (auto [window, name] : std::initializer_list<Case>{{mostly_left, "LEFT-1"},
                                                           {mostly_right, "RIGHT-2"},
                                                           {off_screen, "RIGHT-2"},
                                                           {0, "RIGHT-2"}}) {
        SCOPED_TRACE(name);
        auto monitor = desktop_->monitor_of(window);
        ASSERT_TRUE(monitor);
        EXPECT_EQ(monitor->device_name, name);
    }
    auto left = desktop_->monitor_of(mostly_left);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->monitor, (PixelRect{0, 0, 512, 768}));
    // There is no manager, so the work area equals the monitor even on a smaller monitor.
    EXPECT_EQ(left->work, left->monitor);
}

TEST_F(OwnDesktop, WorkAreaCountsWhileAManagerPublishesIt) {
    Window window = x_->make({10, 10, 100, 100});
    // Left behind by no manager at all: ignored.
    x_->set_cardinals(x_->root(), "_NET_WORKAREA", {0, 30, 1024, 700, 0, 0, 1024, 768});
    // Time passes so the value is really read, and the test shows it is still ignored, not merely
    // kept from before.
    clock_.advance(std::chrono::seconds(2));
    ASSERT_TRUE(desktop_->monitor_of(window));
    EXPECT_EQ(desktop_->monitor_of(window)->work, (PixelRect{0, 0, 1024, 768}));

    Window check = pretend_window_manager();
    clock_.advance(std::chrono::seconds(2));
    struct Case {
        long desktop;
        PixelRect work;
    };
    // _NET_WORKAREA holds x, y, width, height per desktop. Desktop 0 gives {0, 30, 1024, 700},
    // bottom 30 + 700 = 730. Desktop 1 gives the full monitor.
    for (auto [current, work] :
         std::initializer_list<Case>{{0, {0, 30, 1024, 730}}, {1, {0, 0, 1024, 768}}}) {
        SCOPED_TRACE(current);
        // The current desktop picks which quadruple of _NET_WORKAREA applies.
        x_->set_cardinals(x_->root(), "_NET_CURRENT_DESKTOP", {current});
        clock_.advance(std::chrono::seconds(2));
        EXPECT_EQ(desktop_->monitor_of(window)->work, work);
    }
    // A work area reaching past the monitor is cut to it.
    x_->set_cardinals(x_->root(), "_NET_CURRENT_DESKTOP", {0});
    // As a rectangle this is {-50, 40, 2950, 3040}. Cut to the 1024 by 768 monitor it becomes {0,
    // 40, 1024, 768}.
    x_->set_cardinals(x_->root(), "_NET_WORKAREA", {-50, 40, 3000, 3000});
    clock_.advance(std::chrono::seconds(2));
    EXPECT_EQ(desktop_->monitor_of(window)->work, (PixelRect{0, 40, 1024, 768}));

    // The manager ends: its check window goes, its properties stay; they no longer count.
    x_->destroy(check);
    clock_.advance(std::chrono::seconds(2));
    // The stale _NET_WORKAREA stays on the root, yet the full monitor comes back once the check
    // window no longer exists.
    EXPECT_EQ(desktop_->monitor_of(window)->work, (PixelRect{0, 0, 1024, 768}));
}

TEST_F(OwnDesktop, CachedFactsFollowTheServersNoticesAndAgeOut) {
    Window window = x_->make({10, 10, 100, 100});
    pretend_window_manager();
    x_->set_cardinals(x_->root(), "_NET_WORKAREA", {0, 0, 1024, 700});
    clock_.advance(std::chrono::seconds(2));
    ASSERT_EQ(desktop_->monitor_of(window)->work, (PixelRect{0, 0, 1024, 700}));

    // Kept between calls: the periodic calls cost no wait for the server.
    std::uint64_t before = desktop_->round_trips();
    for (int call = 0; call < 5; ++call) {
        ASSERT_TRUE(desktop_->monitor_of(window));
        ASSERT_EQ(desktop_->window_scale(window), std::nullopt);
    }
    EXPECT_EQ(desktop_->round_trips(), before);

    // The clock stands still: only the server's notice of the change can bring it in.
    x_->set_cardinals(x_->root(), "_NET_WORKAREA", {0, 50, 1024, 700});
    EXPECT_TRUE(eventually([&] {
        // The work area {0, 50, 1024, 700} has bottom 50 + 700 = 750. eventually() polls because
        // the notice arrives when the server sends it.
        return desktop_->monitor_of(window)->work == PixelRect{0, 50, 1024, 750};
    }));
    // 30 bytes: the 17 of the antialias line plus the 13 of the dpi line. 144 / 96 gives the 1.5
    // expected below.
    XChangeProperty(x_->get(), x_->root(), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("Xft.antialias:\t1\nXft.dpi:\t144\n"),
                    30);
    XSync(x_->get(), False);
    EXPECT_TRUE(eventually([&] { return desktop_->window_scale(window) == 1.5; }));

    // A monitor a client sets may come without a notice; a second later it is seen anyway.
    set_monitor("SIDE-3", {0, 0, 1024, 768}, true, true);
    // Just over a second with no notice is enough for the monitor list to be read again.
    clock_.advance(std::chrono::milliseconds(1001));
    EXPECT_EQ(desktop_->monitor_of(window)->device_name, "SIDE-3");
}

TEST_F(OwnDesktop, ScaleIsTheResourceDpiOverNinetySix) {
    struct Case {
        const char* resources;
        std::optional<double> scale;
    };
    // The scale is the dpi over 96, so 120 gives 1.25 and 192 gives 2.0, even without a trailing
    // newline. A zero, a non-number, a missing entry and an empty property all give nullopt.
    for (auto [resources, scale] :
         std::initializer_list<Case>{{"Xft.dpi:\t120\n", 1.25},
                                     {"Xcursor.size:\t24\nXft.dpi: 192", 2.0},
                                     {"Xft.dpi:\t96.0\n", 1.0},
                                     {"Xft.dpi:\t0\n", std::nullopt},
                                     {"Xft.dpi:\tlarge\n", std::nullopt},
                                     {"Xft.antialias:\t1\n", std::nullopt},
                                     {"", std::nullopt}}) {
        SCOPED_TRACE(resources);
        // Copied so the empty case still has a valid pointer, with a length of zero.
        std::string text(resources);
        XChangeProperty(x_->get(), x_->root(), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        XSync(x_->get(), False);
        // Ages the cache, so each case reads the property it just set.
        clock_.advance(std::chrono::seconds(2));
        EXPECT_EQ(desktop_->window_scale(0), scale);
    }
}

TEST_F(OwnDesktop, DockStrutShrinksTheWorkAreaUnderAManager) {
    start_window_manager();
    Window window = x_->make({100, 100, 200, 100});
    // A separate adapter on the real clock, because the real manager works on its own time and
    // only polling can wait for it.
    X11HeadsDesktop desktop(server_.display());  // on the real clock
    ASSERT_TRUE(eventually([&] {
        auto monitor = desktop.monitor_of(window);
        return monitor && monitor->work == monitor->monitor;
    }));
    Window dock = x_->make({0, 0, 1024, 40}, Options().unmapped().type("_NET_WM_WINDOW_TYPE_DOCK"));
    // The EWMH partial strut: left, right, top, bottom, then start and end pairs. Here a top strut
    // of 40 spans x 0 to 1023, which gives the work area {0, 40, 1024, 768}.
    x_->set_cardinals(dock, "_NET_WM_STRUT_PARTIAL", {0, 0, 40, 0, 0, 0, 0, 0, 0, 1023, 0, 0});
    // Mapped only after type and strut are set, so the manager sees both when it takes the dock
    // on.
    XMapWindow(x_->get(), dock);
    XSync(x_->get(), False);
    EXPECT_TRUE(eventually([&] {
        auto monitor = desktop.monitor_of(window);
        return monitor && monitor->work == PixelRect{0, 40, 1024, 768};
    })) << "work area stayed "
        << desktop.monitor_of(window)->work.top;
    // The dock type gives its fixed class name under a real manager too.
    EXPECT_EQ(desktop.class_name(dock), "Shell_TrayWnd");

    x_->destroy(dock);
    EXPECT_TRUE(eventually([&] {
        auto monitor = desktop.monitor_of(window);
        return monitor && monitor->work == monitor->monitor;
    }));
}

// --- full screen ---

TEST_F(OwnDesktop, WindowCoveringTheMonitorWithoutAManager) {
    Window cover = x_->make({0, 0, 1024, 768});
    Window smaller = x_->make({0, 0, 1024, 740});
    for (auto [window, covers] :
         std::initializer_list<std::pair<Window, bool>>{{cover, true}, {smaller, false}}) {
        // There is no manager, so the test moves focus itself.
        XSetInputFocus(x_->get(), window, RevertToPointerRoot, CurrentTime);
        XSync(x_->get(), False);
        // Without a manager nobody marks a window full screen: its rectangle tells.
        EXPECT_EQ(desktop_->user_notification_state(),
                  UserNotificationState::accepts_notifications);
        auto monitor = desktop_->monitor_of(window);
        ASSERT_TRUE(monitor);
        EXPECT_EQ(desktop_->window_rect(window) == monitor->monitor, covers);
    }
    // Focus returned to the pointer root, so no test window is in front.
    XSetInputFocus(x_->get(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x_->get(), False);
    EXPECT_EQ(desktop_->user_notification_state(), UserNotificationState::accepts_notifications);
}

TEST_F(OwnDesktop, FullScreenStateUnderAManager) {
    start_window_manager();
    X11HeadsDesktop desktop(server_.display());
    Window normal = x_->make({100, 100, 300, 200});
    ASSERT_TRUE(eventually([&] {
        // The manager may not have taken the window on yet; a refusal just means ask again on the
        // next poll.
        if (!desktop.set_foreground_window(normal)) return false;
        return desktop.user_notification_state() == UserNotificationState::accepts_notifications &&
               X11ForegroundWindow(server_.display()).current() == normal;
    }));
    // The full-screen state is set before mapping, so the manager starts the window full screen.
    Window full = x_->make({100, 100, 300, 200}, Options().state("_NET_WM_STATE_FULLSCREEN"));
    EXPECT_TRUE(eventually([&] {
        if (X11ForegroundWindow(server_.display()).current() != full)
            (void)desktop.set_foreground_window(full);
        return desktop.user_notification_state() == UserNotificationState::running_full_screen;
    }));
    auto monitor = desktop.monitor_of(full);
    ASSERT_TRUE(monitor);
    // The manager resizes the window to the monitor later, so this is polled too.
    EXPECT_TRUE(eventually([&] { return desktop.window_rect(full) == monitor->monitor; }));
    // The normal window keeps its own size, so only the full-screen one matches the monitor.
    EXPECT_NE(desktop.window_rect(normal), monitor->monitor);

    // Back to the normal window: nothing full screen in front.
    EXPECT_TRUE(eventually([&] {
        (void)desktop.set_foreground_window(normal);
        return desktop.user_notification_state() == UserNotificationState::accepts_notifications;
    }));
}

// --- focus ---

TEST_F(OwnDesktop, ForegroundMovesAndComesBackWithAndWithoutAManager) {
    // The first round runs with no manager. The manager started in the second round stays until
    // the fixture ends.
    for (bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "openbox" : "no window manager");
        if (managed) start_window_manager();
        // A new adapter per round, so nothing read before the manager started carries over.
        X11HeadsDesktop desktop(server_.display());
        X11ForegroundWindow front(server_.display());
        Window first = x_->make({10, 10, 200, 150});
        Window second = x_->make({300, 10, 200, 150});
        Window unmapped = x_->make({10, 300, 100, 100}, Options().unmapped());
        for (Window window : {first, second, first}) {
            EXPECT_TRUE(eventually([&] {
                // A manager ignores windows it has not taken on yet: asked until it happens.
                if (front.current() != window) (void)desktop.set_foreground_window(window);
                return front.current() == window;
            })) << "in front: "
                << front.current() << ", wanted " << window;
            // Once the window is in front, asking again still succeeds.
            EXPECT_TRUE(desktop.set_foreground_window(window)) << "a shown window refused";
        }
        // An unmapped window and window 0 are refused, and the front window stays first.
        EXPECT_FALSE(desktop.set_foreground_window(unmapped));
        EXPECT_FALSE(desktop.set_foreground_window(0));
        EXPECT_EQ(front.current(), first);
        // Removed so the managed round starts with only its own windows.
        for (Window window : {first, second, unmapped}) x_->destroy(window);
    }
}

}  // namespace
}  // namespace vt
