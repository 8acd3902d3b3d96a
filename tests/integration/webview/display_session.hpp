// Test support: an X server of the test's own (Xvfb on a free display number it picks
// itself, reported through -displayfd) and a private session bus, started once for the
// test program and stopped at its end, with GTK initialised on them.
#pragma once

#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/tray/dbus_test_bus.hpp"

extern char** environ;

namespace vt::testing {

class Xvfb {
public:
    Xvfb() {
        int out[2];
        if (pipe(out) != 0) {
            error_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(out[1]),
                                         "-screen",   "0",          "1600x1000x24",
                                         "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            pid_ = -1;
            error_ = "Xvfb could not be started";
            return;
        }
        std::string number;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out[0], POLLIN, 0};
            if (poll(&ready, 1, 1000) <= 0) continue;
            char buffer[32];
            auto got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        close(out[0]);
        if (number.find('\n') == std::string::npos) {
            error_ = "Xvfb reported no display number";
            return;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

// Owns the X server and the bus for the whole program; GTK cannot be initialised twice,
// so every test of the program shares them.
class DisplaySession : public ::testing::Environment {
public:
    void SetUp() override {
        xvfb_ = std::make_unique<Xvfb>();
        bus_ = std::make_unique<PrivateBus>();
        if (!xvfb_->error().empty()) {
            error_ = xvfb_->error();
            return;
        }
        if (!bus_->error().empty()) {
            error_ = bus_->error();
            return;
        }
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // No GPU here: WebKit draws in software.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        if (!gtk_init_check(nullptr, nullptr)) error_ = "GTK could not open the display";
    }
    void TearDown() override {
        bus_.reset();
        xvfb_.reset();
    }

    static DisplaySession* instance;
    const std::string& error() const { return error_; }
    const std::string& bus_address() const { return bus_->address(); }

private:
    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<PrivateBus> bus_;
    std::string error_;
};

inline DisplaySession* DisplaySession::instance = nullptr;

// Registers the session with gtest; call once from the program's test files.
inline bool register_display_session() {
    DisplaySession::instance = new DisplaySession;
    ::testing::AddGlobalTestEnvironment(DisplaySession::instance);
    return true;
}

#define VT_REQUIRE_DISPLAY()                                                                    \
    do {                                                                                        \
        if (!::vt::testing::DisplaySession::instance->error().empty())                          \
            GTEST_SKIP() << "no display: " << ::vt::testing::DisplaySession::instance->error(); \
    } while (false)

}  // namespace vt::testing
