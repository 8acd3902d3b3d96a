// Test support: an X server of the test's own (Xvfb on a free display number it picks
// itself, reported through -displayfd) and a private session bus, started once for the
// test program and stopped at its end, with GTK initialised on them.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dbus_test_bus.hpp"
#include "support/xvfb_server.hpp"

namespace vt::testing {

// Owns the X server and the bus for the whole program; GTK cannot be initialised twice,
// so every test of the program shares them.
class DisplaySession : public ::testing::Environment {
public:
    void SetUp() override {
        xvfb_ = std::make_unique<XvfbServer>("1600x1000x24");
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
    std::unique_ptr<XvfbServer> xvfb_;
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
