// Linux adapters: what kind of graphical session the shell runs in. The shell always
// speaks X11; under a Wayland compositor its X server is XWayland, which still grants key
// grabs but fires them only while one of the shell's own windows has the keyboard.
#pragma once

namespace vt {

// A Wayland session: XDG_SESSION_TYPE says "wayland", or a compositor's socket is named in
// WAYLAND_DISPLAY. Either may be null (the variable is not set).
bool is_wayland_session(const char* xdg_session_type, const char* wayland_display);

}  // namespace vt
