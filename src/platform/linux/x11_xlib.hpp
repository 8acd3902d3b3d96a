// Linux adapter: Xlib for the X11 adapters' sources. Xlib defines `Status` as a macro, which
// would rewrite vt::Status, so it is removed here once; Xlib's own status values are ints.
// Include this after the shell's own headers.
#pragma once

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#undef Status
