/*
 * Gives the XID of a GDK window, or 0 when it fails the X11 window type check.
 */
#include "platform/linux/x11_window_id.hpp"

#include <gdk/gdkx.h>

#include "platform/linux/gobject_helpers.hpp"

namespace vt {

std::uintptr_t x11_window_id(GdkWindow* window) {
    if (!gobj::is_a(window, gdk_x11_window_get_type())) return 0;
    return gdk_x11_window_get_xid(window);
}

}  // namespace vt
