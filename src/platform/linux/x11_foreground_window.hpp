// Linux adapter: which window is in front on X11 (the side-button talk key asks whether it is
// the main window). Owns an XCB connection of its own, so a protocol error goes to the request
// that caused it, not to Xlib's one handler for the whole process, which GDK owns.
#pragma once

#include <cstdint>
#include <string>

#include "platform/keys.hpp"
#include "platform/linux/x11_xcb.hpp"

namespace vt {

// The window in front: the window manager's _NET_ACTIVE_WINDOW when a window manager that
// follows the desktop conventions runs, otherwise the top-level window holding the input
// focus. Either way it is the X id of an application's own top-level window, which is what
// LinuxWebview::native_handle gives for its windows.
class X11ForegroundWindow final : public ForegroundWindow {
public:
    explicit X11ForegroundWindow(const std::string& display_name = {});
    [[nodiscard]] Status connected() const;

    std::uintptr_t current() override;

private:
    std::uint32_t focused_top_level();

    XcbConnection connection_;
    std::uint32_t root_ = 0;
    std::uint32_t active_atom_ = 0;
    std::uint32_t wm_check_atom_ = 0;
    std::uint32_t wm_state_atom_ = 0;
};

}  // namespace vt
