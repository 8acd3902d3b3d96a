#include "platform/linux/x11_error_trap.hpp"

#include <atomic>
#include <mutex>

namespace vt {
namespace {

std::mutex trap_mutex;
// Read by the handler, which Xlib may call on any thread that reads from any display.
std::atomic<Display*> trapped_display{nullptr};
std::atomic<int> first_error{Success};
std::atomic<XErrorHandler> previous_handler{nullptr};

int trap_handler(Display* display, XErrorEvent* event) {
    if (display == trapped_display.load()) {
        int none = Success;
        first_error.compare_exchange_strong(none, event->error_code);
        return 0;
    }
    if (XErrorHandler previous = previous_handler.load()) return previous(display, event);
    return 0;
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
    trap_mutex.lock();
    // Requests sent before the trap must not be blamed on it.
    XSync(display_, False);
    first_error = Success;
    trapped_display = display_;
    previous_handler = XSetErrorHandler(trap_handler);
}

X11ErrorTrap::~X11ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_handler.load());
    trapped_display = nullptr;
    previous_handler = nullptr;
    trap_mutex.unlock();
}

int X11ErrorTrap::sync() {
    XSync(display_, False);
    return first_error.load();
}

}  // namespace vt
