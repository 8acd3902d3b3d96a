// Linux adapters: which desktop facility serves the talk and pause keys. On a Wayland
// session only the desktop portal's global shortcuts reach past the shell's own windows;
// everywhere else (and where no usable portal answers) the keys are X11 grabs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vt {

enum class HotkeysAdapter : std::uint8_t { x11, portal };

// The first version of the portal's GlobalShortcuts interface, which already has the
// Activated and Deactivated signals that hold mode needs.
inline constexpr std::uint32_t first_usable_shortcuts_version = 1;

// wayland: is_wayland_session(...); portal_version: the interface's version property, none
// when no portal with the interface answered.
HotkeysAdapter choose_hotkeys_adapter(bool wayland, std::optional<std::uint32_t> portal_version);

// Reads the version of the portal's GlobalShortcuts interface on a bus (empty address: the
// user's session bus); none when there is no bus, no portal, no such interface or no answer
// within `limit`. Start-up waits for it, so the limit is short.
std::optional<std::uint32_t> probe_portal_shortcuts_version(
    const std::string& bus_address = {},
    std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace vt
