#include "platform/linux/x11_side_buttons.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/x11_error_trap.hpp"
#include "platform/linux/x11_xlib.hpp"

namespace vt {
namespace {

constexpr std::array<unsigned, 2> side_buttons{8, 9};  // X's numbers for side buttons 1 and 2
constexpr unsigned button_events = ButtonPressMask | ButtonReleaseMask;

std::uint8_t side_button_of(unsigned x_button) {
    return x_button == 8 ? 1 : x_button == 9 ? 2 : 0;
}

}  // namespace

struct X11SideButtonHooks::Hook {
    std::function<bool(const SideButtonInput&)> procedure;
    std::string display_name;
    int wake_fd = -1;
    // Set when the thread ended without being asked to (the server went away).
    std::atomic<bool> ended{false};
    std::thread thread;

    ~Hook() {
        if (wake_fd >= 0) close(wake_fd);
    }

    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wake_fd, &one, sizeof one);
    }

    static void ungrab(Display* display, Window root) {
        for (unsigned button : side_buttons) XUngrabButton(display, button, AnyModifier, root);
    }

    // Both side buttons or, when the server refuses either, neither.
    static bool grab(Display* display, Window root) {
        X11ErrorTrap trap(display);
        for (unsigned button : side_buttons)
            XGrabButton(display, button, AnyModifier, root, False, button_events, GrabModeSync,
                        GrabModeAsync, None, None);
        if (trap.sync() == Success) return true;
        ungrab(display, root);
        trap.sync();
        return false;
    }

    // Buttons whose press was kept by the hook: their release belongs to the hook too.
    std::array<bool, 3> held{};

    void on_button(Display* display, const XButtonEvent& event) {
        std::uint8_t button = side_button_of(event.button);
        if (button == 0) return;  // another button clicked while a side button is held
        if (event.type == ButtonPress) {
            // A press while a kept side button is still down comes through the grab that
            // press started: the pointer is not frozen and the press cannot be handed on.
            bool grab_active = held[1] || held[2];
            bool swallow = procedure({true, button});
            if (grab_active) {
                held[button] = true;
                return;
            }
            // Replay gives the frozen press to the window under the pointer as if there
            // were no grab, and its release follows it there.
            XAllowEvents(display, swallow ? AsyncPointer : ReplayPointer, CurrentTime);
            XFlush(display);
            held[button] = swallow;
            return;
        }
        if (!held[button]) return;
        held[button] = false;
        procedure({false, button});
    }

    void run(std::promise<bool> installed) {
        pthread_setname_np(pthread_self(), "vt-side-buttons");
        Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
        if (display == nullptr) {
            installed.set_value(false);
            return;
        }
        Window root = XDefaultRootWindow(display);
        if (!grab(display, root)) {
            XCloseDisplay(display);
            installed.set_value(false);
            return;
        }
        installed.set_value(true);

        int connection = XConnectionNumber(display);
        for (;;) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == ButtonPress || event.type == ButtonRelease)
                    on_button(display, event.xbutton);
            }
            std::array<pollfd, 2> watched{{{connection, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
            if (poll(watched.data(), watched.size(), -1) < 0) continue;
            if (watched[1].revents & POLLIN) break;
            if (watched[0].revents & (POLLHUP | POLLERR)) {
                // Xlib treats any further use of a lost connection as fatal.
                ended = true;
                return;
            }
        }
        ungrab(display, root);
        XSync(display, False);
        XCloseDisplay(display);
    }
};

X11SideButtonHooks::X11SideButtonHooks(std::string display_name, bool usable)
    : display_name_(std::move(display_name)), usable_(usable) {}

X11SideButtonHooks::~X11SideButtonHooks() {
    std::vector<std::uint64_t> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, hook] : hooks_) running.push_back(id);
    }
    for (auto id : running) stop(id);
}

std::uint64_t X11SideButtonHooks::start(std::function<bool(const SideButtonInput&)> procedure) {
    if (!usable_) return 0;
    auto hook = std::make_shared<Hook>();
    hook->procedure = std::move(procedure);
    hook->display_name = display_name_;
    hook->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hook->wake_fd < 0) return 0;
    std::promise<bool> installed;
    auto answer = installed.get_future();
    // The thread holds the hook too, so that a stop from the procedure itself can let it go.
    try {
        hook->thread = std::thread([hook, installed = std::move(installed)]() mutable {
            hook->run(std::move(installed));
        });
    } catch (const std::system_error&) {
        return 0;
    }
    if (!answer.get()) {
        hook->thread.join();
        return 0;
    }
    std::lock_guard lock(mutex_);
    hooks_.emplace(++last_id_, hook);
    return last_id_;
}

bool X11SideButtonHooks::stop(std::uint64_t id) {
    std::shared_ptr<Hook> hook;
    {
        std::lock_guard lock(mutex_);
        auto found = hooks_.find(id);
        if (found == hooks_.end()) return false;
        hook = std::move(found->second);
        hooks_.erase(found);
    }
    bool was_running = !hook->ended;
    hook->wake();
    if (hook->thread.get_id() == std::this_thread::get_id())
        hook->thread.detach();  // asked by its own procedure: it ends after the procedure returns
    else
        hook->thread.join();
    return was_running;
}

}  // namespace vt
