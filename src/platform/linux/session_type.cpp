/*
 * Decides whether the session is Wayland from two environment values: a session type of exactly
 * "wayland", or any non-empty display name.
 */
#include "platform/linux/session_type.hpp"

#include <string_view>

namespace vt {

bool is_wayland_session(const char* xdg_session_type, const char* wayland_display) {
    if (xdg_session_type != nullptr && std::string_view(xdg_session_type) == "wayland") return true;
    return wayland_display != nullptr && *wayland_display != '\0';
}

}  // namespace vt
