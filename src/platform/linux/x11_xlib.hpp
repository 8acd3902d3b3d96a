// Linux adapter: Xlib for the X11 adapters' sources. Xlib defines `Status` as a macro, which
// would rewrite vt::Status, so it is removed here once; Xlib's own status values are ints.
// Include this after the shell's own headers.
#pragma once

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#undef Status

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
