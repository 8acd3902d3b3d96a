/*
 * Opens XCB connections, frees them through xcb_disconnect, and turns a connection that is null or
 * carries an error into a failed Status.
 */
#include "platform/linux/x11_xcb.hpp"

#include <xcb/xcb.h>

namespace vt {

void XcbDisconnect::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

namespace xcb {

XcbConnection connect_to(const std::string& display_name) {
    return XcbConnection(
        xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr));
}

bool usable(const XcbConnection& connection) {
    // A connection that could not be opened still needs freeing but reports a nonzero error here.
    return connection && xcb_connection_has_error(connection.get()) == 0;
}

Status connection_status(const XcbConnection& connection) {
    if (!usable(connection)) return fail("the X display could not be opened");
    return ok();
}

}  // namespace xcb
}  // namespace vt
