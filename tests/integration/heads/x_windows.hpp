// Test support for the overlay's desktop adapter: plain X windows made and inspected through
// an Xlib connection of the test's own, clicks synthesised through XTest, and the facts a
// window manager publishes read back as a pager would.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/heads_desktop.hpp"
// Last: Xlib's macros would rewrite names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include "platform/linux/x11_error_trap.hpp"

namespace vt::testing {

inline constexpr std::chrono::seconds x_settle_limit{20};

// Polls until done() holds or the limit passes; for state nothing reports to the test.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = x_settle_limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct XDisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

class XWindows {
public:
    explicit XWindows(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

    Display* get() const { return display_.get(); }
    explicit operator bool() const { return display_ != nullptr; }
    Window root() const { return DefaultRootWindow(get()); }
    Atom atom(const char* name) const { return XInternAtom(get(), name, False); }

    // How a window is made, built up as Options().unmapped().type("...").
    struct Options {
        bool mapped = true;
        std::vector<std::string> types;   // _NET_WM_WINDOW_TYPE_... names
        std::vector<std::string> states;  // _NET_WM_STATE_... names, set before mapping
        std::string wm_class;             // "instance\0class" as given, when not empty
        long events = 0;                  // event mask the test selects
        Options& unmapped() { return mapped = false, *this; }
        Options& type(std::string name) { return types.push_back(std::move(name)), *this; }
        Options& state(std::string name) { return states.push_back(std::move(name)), *this; }
        Options& klass(std::string both) { return wm_class = std::move(both), *this; }
        Options& select(long mask) { return events = mask, *this; }
    };

    // Where a window is made: its corner and its size.
    struct Box {
        int x = 0, y = 0, width = 1, height = 1;
    };

    // A top-level window asking to be exactly there (position and size given by the user,
    // so that a window manager does not place it elsewhere).
    Window make(const Box& box) { return make(box, Options()); }
    Window make(const Box& box, const Options& options) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = WhitePixel(get(), DefaultScreen(get()));
        attributes.event_mask = options.events;
        Window window =
            XCreateWindow(get(), root(), box.x, box.y, static_cast<unsigned>(box.width),
                          static_cast<unsigned>(box.height), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = box.x;
        hints.y = box.y;
        hints.width = box.width;
        hints.height = box.height;
        XSetWMNormalHints(get(), window, &hints);
        if (!options.types.empty()) set_atoms(window, "_NET_WM_WINDOW_TYPE", options.types);
        if (!options.states.empty()) set_atoms(window, "_NET_WM_STATE", options.states);
        if (!options.wm_class.empty())
            XChangeProperty(get(), window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(options.wm_class.data()),
                            static_cast<int>(options.wm_class.size()));
        if (options.mapped) XMapWindow(get(), window);
        XSync(get(), False);
        return window;
    }

    void set_atoms(Window window, const char* property, const std::vector<std::string>& names) {
        std::vector<long> atoms;
        for (const auto& name : names) atoms.push_back(static_cast<long>(atom(name.c_str())));
        XChangeProperty(get(), window, atom(property), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()),
                        static_cast<int>(atoms.size()));
        XSync(get(), False);
    }

    void set_cardinals(Window window, const char* property, const std::vector<long>& values,
                       Atom type = XA_CARDINAL) {
        XChangeProperty(get(), window, atom(property), type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
        XSync(get(), False);
    }

    // A 32-bit property's values; empty when it is missing or the window is gone.
    std::vector<unsigned long> values(Window window, const char* property) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> found;
        X11ErrorTrap trap(get());
        if (XGetWindowProperty(get(), window, atom(property), 0, 64, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr && format == 32) {
            auto* longs = reinterpret_cast<unsigned long*>(data);
            found.assign(longs, longs + count);
        }
        if (data != nullptr) XFree(data);
        trap.sync();
        return found;
    }

    bool has_atom(Window window, const char* property, const char* name) {
        auto list = values(window, property);
        return std::find(list.begin(), list.end(), atom(name)) != list.end();
    }

    void destroy(Window window) {
        XDestroyWindow(get(), window);
        XSync(get(), False);
    }

    // A press and release of the left button at a root position, as a person's click.
    void click(int x, int y) {
        XTestFakeMotionEvent(get(), DefaultScreen(get()), x, y, CurrentTime);
        XTestFakeButtonEvent(get(), 1, True, CurrentTime);
        XTestFakeButtonEvent(get(), 1, False, CurrentTime);
        XSync(get(), False);
    }

    // Whether a button press for the window has arrived since the last look (the test
    // selected them on it).
    bool press_arrived(Window window) {
        XEvent event;
        bool arrived = false;
        while (XCheckTypedWindowEvent(get(), window, ButtonPress, &event)) arrived = true;
        return arrived;
    }

    // Whether the window is mapped and all its ancestors are.
    bool viewable(Window window) {
        XWindowAttributes attributes{};
        X11ErrorTrap trap(get());
        int got = XGetWindowAttributes(get(), window, &attributes);
        return trap.sync() == Success && got != 0 && attributes.map_state == IsViewable;
    }

    // The root's child holding the window: the window itself, or a manager's frame.
    Window top_level(Window window) {
        for (;;) {
            Window root_found = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            X11ErrorTrap trap(get());
            int queried = XQueryTree(get(), window, &root_found, &parent, &children, &count);
            if (children != nullptr) XFree(children);
            if (trap.sync() != Success || queried == 0) return 0;
            if (parent == root_found || parent == 0) return window;
            window = parent;
        }
    }

    // Whether the first window's top level is stacked above the second's.
    bool stacked_above(Window upper, Window lower) {
        Window top_upper = top_level(upper), top_lower = top_level(lower);
        Window root_found = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(get(), root(), &root_found, &parent, &children, &count);
        std::vector<Window> order(children, children + count);  // bottom to top
        if (children != nullptr) XFree(children);
        auto at_upper = std::find(order.begin(), order.end(), top_upper);
        auto at_lower = std::find(order.begin(), order.end(), top_lower);
        return at_upper != order.end() && at_lower != order.end() && at_upper > at_lower;
    }

private:
    std::unique_ptr<Display, XDisplayCloser> display_;
};

}  // namespace vt::testing
