// The overlay's real window: a WebKitGTK window made by the webview adapter with the chat
// heads window's properties, made an overlay by the desktop adapter, on an X server of the
// program's own, with and without a window manager (openbox). Clicks are synthesised
// through XTest and land where the server sends them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heads/heads_window.hpp"
#include "platform/linux/gobject_helpers.hpp"
#include "platform/linux/linux_webview.hpp"
#include "platform/linux/x11_foreground_window.hpp"
#include "platform/linux/x11_heads_desktop.hpp"
#include "support/display_session.hpp"
// Last: Xlib's macros would rewrite names in the headers above.
#include "integration/heads/x_windows.hpp"
#include "support/window_manager.hpp"

namespace vt {
namespace {

using testing::WindowManager;
using testing::XWindows;
using Options = XWindows::Options;

const bool display_registered = testing::register_display_session();

constexpr std::chrono::seconds settle{20};
// How long a click that should not arrive somewhere is given to arrive all the same.
constexpr std::chrono::milliseconds not_arriving{400};

// The chat heads window as the overlay asks the webview shell for it, at a size the tests
// know.
WindowSpec heads_spec() {
    WindowSpec spec = heads_window_spec("about:blank");
    spec.inner_size = {400, 300};
    return spec;
}

class OverlayWindow : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        VT_REQUIRE_DISPLAY();
        display_ = std::getenv("DISPLAY");
        x_ = std::make_unique<XWindows>(display_);
        ASSERT_TRUE(*x_);
        if (GetParam()) {
            manager_ = std::make_unique<WindowManager>(display_);
            if (!manager_->error().empty()) GTEST_SKIP() << manager_->error();
        }
        desktop_ = std::make_unique<X11HeadsDesktop>(display_);
        ASSERT_TRUE(desktop_->connected());
        front_ = std::make_unique<X11ForegroundWindow>(display_);
        webview_ = std::make_unique<LinuxWebview>();
        ASSERT_TRUE(webview_->create_window(heads_spec(), {}));
        handle_ = webview_->native_handle(WindowLabel::heads);
        ASSERT_NE(handle_, 0u);
        // Every press that reaches the page's view, before the engine handles it.
        gobj::connect(
            view(), "button-press-event",
            +[](GtkWidget*, GdkEvent*, gpointer presses) -> gboolean {
                ++*static_cast<int*>(presses);
                return FALSE;
            },
            &presses_);
    }

    void TearDown() override {
        webview_.reset();
        testing::drain_main_context();
        for (Window window : made_) x_->destroy(window);
        manager_.reset();
    }

    // The overlay's web view: the one view of the open top-level windows.
    static GtkWidget* view() {
        GList* toplevels = gtk_window_list_toplevels();
        GtkWidget* found = nullptr;
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            GtkWidget* child = gtk_bin_get_child(gobj::as<GtkBin>(item->data));
            if (gobj::is_a(child, webkit_web_view_get_type())) found = child;
        }
        g_list_free(toplevels);
        return found;
    }

    Window make(const XWindows::Box& box, const Options& options = Options()) {
        Window window = x_->make(box, options);
        made_.push_back(window);
        return window;
    }

    bool wait(const std::function<bool()>& done) { return testing::wait_until(done, settle); }

    // Keeps the main loop turning for a while: for what must not happen.
    void linger(std::chrono::milliseconds time) {
        testing::wait_until([] { return false; }, time);
    }

    // A window the user works in, in front.
    Window front_window() {
        Window window = make({600, 500, 300, 200});
        EXPECT_TRUE(wait([&] {
            if (front_->current() != window) (void)desktop_->set_foreground_window(window);
            return front_->current() == window;
        })) << "the user's window did not come to the front";
        return window;
    }

    // The overlay as the shell shows it: made an overlay while hidden, shown, placed.
    void show_overlay(const PixelRect& rect) {
        ASSERT_TRUE(desktop_->make_overlay(handle_));
        ASSERT_TRUE(webview_->show(WindowLabel::heads));
        ASSERT_TRUE(wait([&] { return desktop_->is_visible(handle_); }));
        ASSERT_TRUE(desktop_->place_topmost(handle_, rect));
        ASSERT_TRUE(wait([&] { return desktop_->window_rect(handle_) == rect; }))
            << "placed at " << desktop_->window_rect(handle_).value_or(PixelRect{}).left;
    }

    // Clicks at a root position; whether the overlay's page or the window below got it.
    enum class Receiver { overlay, below };
    // A window manager gives the frame the window's shape when it hears of it, a moment
    // later; the click waits until the window the pointer is over is the one the test
    // expects, so that it tests the shape rather than the manager's speed.
    Receiver click(int x, int y, Window below, Receiver expected) {
        Window expected_top =
            x_->top_level(expected == Receiver::overlay ? static_cast<Window>(handle_) : below);
        XTestFakeMotionEvent(x_->get(), DefaultScreen(x_->get()), x, y, CurrentTime);
        XSync(x_->get(), False);
        testing::wait_until(
            [&] {
                Window root = 0, child = 0;
                int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
                unsigned mask = 0;
                XQueryPointer(x_->get(), x_->root(), &root, &child, &root_x, &root_y, &window_x,
                              &window_y, &mask);
                return child == expected_top;
            },
            std::chrono::seconds(5));
        int before = presses_;
        x_->press_arrived(below);
        x_->click(x, y);
        bool overlay = false, under = false;
        auto look = [&] {
            overlay = overlay || presses_ > before;
            under = x_->press_arrived(below) || under;
            return overlay || under;
        };
        EXPECT_TRUE(wait(look)) << "the click at " << x << "," << y << " reached nothing";
        // The other one is given time to get it too, which it must not.
        testing::wait_until([&] { return look() && overlay && under; }, not_arriving);
        EXPECT_FALSE(overlay && under) << "the click at " << x << "," << y << " reached both";
        return overlay ? Receiver::overlay : Receiver::below;
    }

    unsigned long pixel_at(int x, int y) {
        XImage* image = XGetImage(x_->get(), x_->root(), x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return 0;
        unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return pixel;
    }
    unsigned long white() { return WhitePixel(x_->get(), DefaultScreen(x_->get())); }

    std::string display_;
    std::unique_ptr<XWindows> x_;
    std::unique_ptr<WindowManager> manager_;
    std::unique_ptr<X11HeadsDesktop> desktop_;
    std::unique_ptr<X11ForegroundWindow> front_;
    std::unique_ptr<LinuxWebview> webview_;
    std::uintptr_t handle_ = 0;
    int presses_ = 0;
    std::vector<Window> made_;
};

TEST_P(OverlayWindow, ShownWithoutTakingTheFocusAndWithItsHints) {
    Window user = front_window();
    show_overlay({100, 100, 500, 400});
    linger(std::chrono::milliseconds(300));
    EXPECT_EQ(front_->current(), user) << "the overlay took the focus when shown";

    Window overlay = static_cast<Window>(handle_);
    auto hints = x_->values(overlay, "WM_HINTS");
    ASSERT_GE(hints.size(), 2u);
    EXPECT_TRUE(hints[0] & 1) << "no input hint";
    EXPECT_EQ(hints[1], 0u) << "asks for input";
    for (const char* state :
         {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_STATE_ABOVE"})
        EXPECT_TRUE(x_->has_atom(overlay, "_NET_WM_STATE", state)) << state;
    EXPECT_EQ(x_->values(overlay, "_NET_WM_WINDOW_TYPE"),
              std::vector<unsigned long>{x_->atom("_NET_WM_WINDOW_TYPE_UTILITY")});
    auto motif = x_->values(overlay, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 2) << "decorations not given";
    EXPECT_EQ(motif[2], 0u) << "decorated";
    if (GetParam()) {
        EXPECT_EQ(x_->values(overlay, "_NET_FRAME_EXTENTS"),
                  (std::vector<unsigned long>{0, 0, 0, 0}))
            << "the manager drew a frame";
    }
    EXPECT_EQ(desktop_->client_size(handle_), (PixelSize{400, 300}));

    // A click on it does not take the focus either.
    ASSERT_TRUE(desktop_->set_region(handle_, {{RegionKind::rectangle, 0, {0, 0, 400, 300}}}));
    int before = presses_;
    x_->click(200, 200);
    EXPECT_TRUE(wait([&] { return presses_ > before; }));
    linger(std::chrono::milliseconds(300));
    EXPECT_EQ(front_->current(), user) << "a click gave the overlay the focus";

    // Borrowed on request, then handed back.
    ASSERT_TRUE(webview_->set_focusable(WindowLabel::heads, true));
    EXPECT_TRUE(wait([&] {
        if (front_->current() != overlay) {
            EXPECT_TRUE(desktop_->set_foreground_window(handle_));
        }
        return front_->current() == overlay;
    })) << "in front: "
        << front_->current();
    EXPECT_TRUE(wait([&] {
        if (front_->current() != user) {
            EXPECT_TRUE(desktop_->set_foreground_window(user));
        }
        return front_->current() == user;
    })) << "in front: "
        << front_->current();
    ASSERT_TRUE(webview_->set_focusable(WindowLabel::heads, false));

    // Hidden, it cannot be brought to the front.
    ASSERT_TRUE(webview_->hide(WindowLabel::heads));
    ASSERT_TRUE(wait([&] { return !desktop_->is_visible(handle_); }));
    EXPECT_FALSE(desktop_->set_foreground_window(handle_));
}

TEST_P(OverlayWindow, ClicksInsideTheShapesReachItAndOthersPassThrough) {
    Window below = make({50, 50, 600, 400}, Options().select(ButtonPressMask));
    show_overlay({100, 100, 500, 400});
    ASSERT_TRUE(desktop_->raise_topmost(handle_));
    ASSERT_TRUE(wait([&] { return x_->stacked_above(static_cast<Window>(handle_), below); }));

    // A square at the window's corner and a circle of diameter 60 (59 + 1) at (200, 100).
    ASSERT_TRUE(desktop_->set_region(handle_, {{RegionKind::rectangle, 0, {0, 0, 100, 100}},
                                               {RegionKind::ellipse, 0, {200, 100, 259, 159}}}));
    struct Case {
        const char* what;
        int x, y;  // in the window
        Receiver receiver;
    };
    for (const auto& [what, x, y, receiver] : std::initializer_list<Case>{
             {"inside the square", 50, 50, Receiver::overlay},
             {"the square's last pixel", 99, 99, Receiver::overlay},
             {"right of the square", 100, 50, Receiver::below},
             {"the circle's centre", 230, 130, Receiver::overlay},
             {"the circle's right edge", 258, 130, Receiver::overlay},
             {"the circle's box corner", 201, 101, Receiver::below},
             {"nowhere near a shape", 350, 250, Receiver::below},
         }) {
        SCOPED_TRACE(what);
        EXPECT_EQ(click(100 + x, 100 + y, below, receiver), receiver);
    }

    // Nothing outside the shapes is drawn either: there the window below shows (white),
    // whether or not a compositing manager honours the transparent visual.
    EXPECT_TRUE(wait([&] { return pixel_at(100 + 350, 100 + 250) == white(); }));
    EXPECT_TRUE(wait([&] { return pixel_at(100 + 201, 100 + 101) == white(); }));

    // No shapes: nothing of the overlay takes a click.
    ASSERT_TRUE(desktop_->set_region(handle_, {}));
    EXPECT_EQ(click(150, 150, below, Receiver::below), Receiver::below);
    EXPECT_EQ(click(330, 230, below, Receiver::below), Receiver::below);
}

TEST_P(OverlayWindow, StaysAboveANewlyMappedWindow) {
    show_overlay({100, 100, 500, 400});
    Window overlay = static_cast<Window>(handle_);
    Window newcomer = make({150, 150, 300, 200});
    ASSERT_TRUE(wait([&] { return x_->viewable(newcomer); }));
    // Without a manager nothing but the adapter puts it back, as soon as the server tells it
    // of the newcomer, while the main loop runs.
    EXPECT_TRUE(wait([&] { return x_->stacked_above(overlay, newcomer); }));
    // Raised on purpose, the newcomer still ends up below.
    XRaiseWindow(x_->get(), newcomer);
    XSync(x_->get(), False);
    EXPECT_TRUE(wait([&] { return x_->stacked_above(overlay, newcomer); }));
    linger(std::chrono::milliseconds(200));
    EXPECT_TRUE(x_->stacked_above(overlay, newcomer));
}

INSTANTIATE_TEST_SUITE_P(X, OverlayWindow, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "UnderOpenbox" : "WithoutWindowManager";
                         });

}  // namespace
}  // namespace vt
