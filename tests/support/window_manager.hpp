// Test support: a window manager (openbox) on an X server of the test's own, started by
// the test and stopped when the object goes away, so that code can be tried with and
// without one on the same server.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_error_trap.hpp"

extern char** environ;

namespace vt::testing {

class WindowManager {
public:
    // Starts openbox on the display and waits until it manages the screen (its check
    // window names itself); error() says why not.
    explicit WindowManager(const std::string& display,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::vector<std::string> storage{"DISPLAY=" + display};
        for (char** entry = environ; *entry != nullptr; ++entry)
            if (std::string_view(*entry).substr(0, 8) != "DISPLAY=") storage.emplace_back(*entry);
        std::vector<char*> env;
        for (auto& entry : storage) env.push_back(entry.data());
        env.push_back(nullptr);
        std::string program = "openbox", option = "--sm-disable";
        char* argv[] = {program.data(), option.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ <= 0) {
            error_ = "openbox could not be started";
            return;
        }
        Display* watch = XOpenDisplay(display.c_str());
        if (watch == nullptr) {
            error_ = "the display could not be opened";
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!managing(watch) || !frames_new_window(watch)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                error_ = "openbox did not start managing the display";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XCloseDisplay(watch);
    }
    ~WindowManager() { stop(); }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    const std::string& error() const { return error_; }

    // Stops the manager and waits until it has ended; it leaves its root properties behind.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    static bool managing(Display* display) {
        Window root = DefaultRootWindow(display);
        Window check = window_property(display, root, "_NET_SUPPORTING_WM_CHECK");
        return check != 0 && window_property(display, check, "_NET_SUPPORTING_WM_CHECK") == check;
    }

private:
    // openbox names its check window before it takes windows on; a window mapped in between
    // is never shown. Ready means a window mapped now is framed.
    static bool frames_new_window(Display* display) {
        Window root = DefaultRootWindow(display);
        Window probe = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(display, probe);
        XSync(display, False);
        bool framed = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!framed && std::chrono::steady_clock::now() < deadline) {
            Window found_root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (XQueryTree(display, probe, &found_root, &parent, &children, &count) != 0)
                framed = parent != found_root;
            if (children != nullptr) XFree(children);
            if (!framed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        XDestroyWindow(display, probe);
        XSync(display, False);
        return framed;
    }

    static Window window_property(Display* display, Window on, const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window value = 0;
        // The check window of a manager that ended is gone: an error, not an answer.
        X11ErrorTrap trap(display);
        if (XGetWindowProperty(display, on, XInternAtom(display, name, False), 0, 1, False,
                               XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data != nullptr && count == 1 && format == 32)
            value = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr) XFree(data);
        if (trap.sync() != Success) return 0;
        return value;
    }

    pid_t pid_ = -1;
    std::string error_;
};

}  // namespace vt::testing
