// Test support: connections to an X server of the test's own (support/xvfb_server.hpp)
// with no GTK on it, and input synthesised through XTest as if a person typed and clicked.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_xlib.hpp"
#include "support/xvfb_server.hpp"

namespace vt::testing {

inline constexpr std::chrono::seconds x_timeout{20};

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

inline DisplayPtr open_display(const std::string& name) {
    return DisplayPtr(XOpenDisplay(name.c_str()));
}

// One key going down or up, as the keyboard would report it; waits until the server has it.
inline void fake_key(Display* input, KeySym keysym, bool down, unsigned long delay_ms = 0) {
    XTestFakeKeyEvent(input, XKeysymToKeycode(input, keysym), down ? True : False, delay_ms);
    XSync(input, False);
}

inline void fake_button(Display* input, unsigned button, bool down) {
    XTestFakeButtonEvent(input, button, down ? True : False, 0);
    XSync(input, False);
}

// The next event of a connection, waiting at most until the deadline.
inline std::optional<XEvent> next_event(Display* display,
                                        std::chrono::steady_clock::time_point deadline) {
    while (XPending(display) == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{XConnectionNumber(display), POLLIN, 0};
        poll(&ready, 1, static_cast<int>(left.count()));
    }
    XEvent event;
    XNextEvent(display, &event);
    return event;
}

// Things reported on another thread, and waiting with a deadline until enough are in.
template <class T>
class Recorder {
public:
    void add(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        changed_.notify_all();
    }
    bool wait_for(const std::function<bool(const std::vector<T>&)>& done,
                  std::chrono::milliseconds limit = x_timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(items_); });
    }
    std::vector<T> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace vt::testing
