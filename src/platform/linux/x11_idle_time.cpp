/*
 * Reports how long the X server has seen no keyboard or mouse input, using its screen-saver
 * extension on a display connection the object opens when constructed and closes when destroyed. A
 * failed open or a missing extension is recorded once in problem_, which connected() reports and
 * which makes since_last_input() return nothing.
 */
#include "platform/linux/x11_idle_time.hpp"

// clang-format off: Xlib before the extension's header, which uses its types.
#include <X11/extensions/scrnsaver.h>
#include "platform/linux/x11_xlib.hpp"
// clang-format on

namespace vt {

X11IdleTime::X11IdleTime(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (display_ == nullptr) {
        problem_ = "the X display could not be opened";
        return;
    }
    int event_base = 0;
    int error_base = 0;
    if (XScreenSaverQueryExtension(display_, &event_base, &error_base) == 0)
        problem_ = "the X server has no screen-saver extension";
}

X11IdleTime::~X11IdleTime() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

Status X11IdleTime::connected() const {
    if (!problem_.empty()) return fail(problem_);
    return ok();
}

std::optional<std::chrono::milliseconds> X11IdleTime::since_last_input() {
    if (!problem_.empty()) return std::nullopt;
    // Serialises callers on the single Xlib connection.
    std::lock_guard<std::mutex> held(mutex_);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) return std::nullopt;
    std::optional<std::chrono::milliseconds> idle;
    // A zero result means the query failed and leaves idle empty; the extension gives idle in
    // milliseconds.
    if (XScreenSaverQueryInfo(display_, XDefaultRootWindow(display_), info) != 0)
        idle = std::chrono::milliseconds(info->idle);
    // The info block is freed whether or not the query succeeded.
    XFree(info);
    return idle;
}

}  // namespace vt
