// Linux adapters: the X error trap, which collects the protocol errors of one of the
// adapters' own Xlib connections and passes every other connection's on to the handler that
// was there before (GDK's). Brings in Xlib, so include it after the shell's own headers.
#pragma once

#include "platform/linux/x11_xlib.hpp"

namespace vt {

// Serialises X protocol error checks on one of the adapters' own connections. Xlib reports
// errors through one handler for the whole process, so only one trap may be installed at a
// time; errors of other connections (GDK's, for one) go on to the handler that was installed
// before.
class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits until the server has handled every request sent so far and returns the error
    // code of the first one it refused since the trap was set (Success when none).
    int sync();

private:
    Display* display_;
};

}  // namespace vt
