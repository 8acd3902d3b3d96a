// Linux adapter: the X11 id of a GDK window. Kept apart because Xlib's headers define
// macros (Status, Bool, None) that clash with ordinary C++ names.
#pragma once

#include <cstdint>

typedef struct _GdkWindow GdkWindow;

namespace vt {

// The XID of a realised window on X11; 0 on any other windowing system or when null.
std::uintptr_t x11_window_id(GdkWindow* window);

}  // namespace vt
