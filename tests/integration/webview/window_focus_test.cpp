// The WebKitGTK shell adapter's windows that must not take the keyboard focus (the chat
// heads overlay's) and its report of a window's display scale, on the program's X server,
// with and without a window manager (openbox).
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/linux_webview.hpp"
#include "platform/linux/x11_foreground_window.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/display_session.hpp"
// Last: Xlib's macros would rewrite names in the headers above.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include "support/window_manager.hpp"

namespace vt {
namespace {

// Upper bound given to every wait_until below.
constexpr std::chrono::seconds settle{20};

// Base spec for both windows; unfocusable_spec overrides its fields for the heads window.
WindowSpec plain_spec(WindowLabel label) {
    WindowSpec spec;
    spec.label = label;
    spec.url = "about:blank";
    spec.title = "focus test";
    spec.inner_size = {300, 200};
    return spec;
}

// The chat heads window's focus properties: shown without the focus, never taking it.
WindowSpec unfocusable_spec() {
    WindowSpec spec = plain_spec(WindowLabel::heads);
    // Created hidden and shown later with show(), so the test can check the focus right after the
    // window is mapped.
    spec.visible = false;
    spec.decorations = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.transparent = true;
    spec.focused = false;
    spec.focusable = false;
    return spec;
}

// The X connection behind GDK's default display, so the Xlib queries below look at the same
// windows the webview made.
Display* x_display() {
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// What the window tells window managers in WM_HINTS: whether it takes input.
std::optional<bool> input_hint(std::uintptr_t window) {
    // XGetWMHints returns null when the window has no WM_HINTS property; a non-null result must be
    // released with XFree.
    XWMHints* hints = XGetWMHints(x_display(), static_cast<Window>(window));
    if (hints == nullptr) return std::nullopt;
    // Stays empty both when there is no property and when InputHint is not set, so a check against
    // false fails in either case.
    std::optional<bool> input;
    if ((hints->flags & InputHint) != 0) input = hints->input != 0;
    XFree(hints);
    return input;
}

// IsViewable needs the window and all its ancestors mapped; a failed attribute query counts as not
// viewable.
bool viewable(std::uintptr_t window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x_display(), static_cast<Window>(window), &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

void linger(std::chrono::milliseconds time) {
    // The predicate never holds, so this waits for the given time and lets late focus changes
    // arrive.
    testing::wait_until([] { return false; }, time);
}

TEST(WebviewFocus, UnfocusableWindowIsShownWithoutTheFocusUntilMadeFocusable) {
    VT_REQUIRE_DISPLAY();
    const std::string display = std::getenv("DISPLAY");
    // The whole scenario runs twice: on the bare X server first, then under openbox.
    for (bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "openbox" : "no window manager");
        // Declared before the webview, so the window manager outlives this iteration's windows and
        // goes away with the iteration.
        std::optional<testing::WindowManager> manager;
        if (managed) {
            manager.emplace(display);
            // Skipping ends the whole test, but the unmanaged pass has already run by then.
            if (!manager->error().empty()) GTEST_SKIP() << manager->error();
        }
        X11ForegroundWindow front(display);
        LinuxWebview webview;
        ASSERT_TRUE(webview.create_window(plain_spec(WindowLabel::main), {}));
        std::uintptr_t main = webview.native_handle(WindowLabel::main);
        ASSERT_TRUE(testing::wait_until(
            [&] {
                // The focus is asked for again on each poll, but only once the window is mapped
                // and not already in front.
                if (viewable(main) && front.current() != main)
                    (void)webview.focus(WindowLabel::main);
                return front.current() == main;
            },
            settle))
            << "the main window did not get the focus";

        ASSERT_TRUE(webview.create_window(unfocusable_spec(), {}));
        std::uintptr_t heads = webview.native_handle(WindowLabel::heads);
        ASSERT_TRUE(webview.show(WindowLabel::heads));
        ASSERT_TRUE(testing::wait_until([&] { return viewable(heads); }, settle));
        // Gives a late focus grab by the heads window time to show before the check.
        linger(std::chrono::milliseconds(300));
        EXPECT_EQ(front.current(), main) << "shown, it took the focus";
        // false means InputHint is set with input False; a missing hint (nullopt) fails this check
        // too.
        EXPECT_EQ(input_hint(heads), false);

        // Made focusable, it can be given the focus; then it is refused again.
        ASSERT_TRUE(webview.set_focusable(WindowLabel::heads, true));
        // The new hint is waited for, not read at once.
        EXPECT_TRUE(testing::wait_until([&] { return input_hint(heads) == true; }, settle));
        EXPECT_TRUE(testing::wait_until(
            [&] {
                if (front.current() != heads) (void)webview.focus(WindowLabel::heads);
                return front.current() == heads;
            },
            settle))
            << "in front: " << front.current();
        ASSERT_TRUE(webview.set_focusable(WindowLabel::heads, false));
        EXPECT_TRUE(testing::wait_until([&] { return input_hint(heads) == false; }, settle));
        // Asking for the state the window already has still counts as success.
        ASSERT_TRUE(webview.set_focusable(WindowLabel::heads, false)) << "unchanged is fine";

        ASSERT_TRUE(webview.destroy_window(WindowLabel::heads));
        // Once its window is destroyed, a label is refused.
        EXPECT_FALSE(webview.set_focusable(WindowLabel::heads, true));
        ASSERT_TRUE(webview.destroy_window(WindowLabel::main));
        testing::drain_main_context();
    }
}

TEST(WebviewScale, ReportedAtOnceAndOnEveryChange) {
    VT_REQUIRE_DISPLAY();
    LinuxWebview webview;
    // The window is never shown; the scale is watched on the hidden window.
    ASSERT_TRUE(webview.create_window(unfocusable_spec(), {}));
    std::vector<double> seen;
    ASSERT_TRUE(
        webview.watch_scale(WindowLabel::heads, [&](double scale) { seen.push_back(scale); }));
    // Checked without waiting: watch_scale must report the current scale before it returns.
    EXPECT_EQ(seen, std::vector<double>{1.0});

    // The display's scale changes as a desktop setting would change it.
    GdkDisplay* display = gdk_display_get_default();
    // Forces GDK's window scale for this X display, changing the scale every window on it reports.
    gdk_x11_display_set_window_scale(display, 2);
    // Only the latest report is checked, so repeated reports of the same scale are allowed.
    EXPECT_TRUE(testing::wait_until([&] { return !seen.empty() && seen.back() == 2.0; }, settle));
    gdk_x11_display_set_window_scale(display, 1);
    EXPECT_TRUE(testing::wait_until([&] { return !seen.empty() && seen.back() == 1.0; }, settle));

    ASSERT_TRUE(webview.destroy_window(WindowLabel::heads));
    testing::drain_main_context();
    // Watching a destroyed window's label fails and returns false.
    EXPECT_FALSE(webview.watch_scale(WindowLabel::heads, [](double) {}));
}

}  // namespace
}  // namespace vt
