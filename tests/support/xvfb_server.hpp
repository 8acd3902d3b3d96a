// Test support: an X server of the test's own, Xvfb on a free display number it picks
// itself and reports through -displayfd; stopped when the object goes away.
#pragma once

#include <string>

#include "support/daemon_process.hpp"

namespace vt::testing {

class XvfbServer {
public:
    explicit XvfbServer(const std::string& screen = "1024x768x24")
        : daemon_({"Xvfb", "-displayfd", "{fd}", "-screen", "0", screen, "-nolisten", "tcp"},
                  DaemonProcess::Report::fd_argument) {
        if (daemon_.not_installed())
            error_ = "Xvfb is not installed";
        else if (!daemon_.error().empty())
            error_ = daemon_.error();
        else
            display_ = ":" + daemon_.line();
    }

    // ":N", or empty when the server did not start.
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    DaemonProcess daemon_;
    std::string display_;
    std::string error_;
};

}  // namespace vt::testing
