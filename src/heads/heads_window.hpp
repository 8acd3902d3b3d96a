// Heads: the chat heads overlay window — whether it may exist (capture exclusion, the
// user's switch in heads.json), its creation step by step and its destruction, the display
// scale, the heads info the page reads, and the page-load handler that counts the heads
// page's loads and hides any other page the window ends up on.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/heads_desktop.hpp"
#include "state/heads_record.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::string_view heads_settings_file = "heads.json";
inline constexpr std::string_view heads_off_message = "Chat heads are off.";

// heads.json: {"enabled":true} or {"enabled":false}, compact, no trailing newline.
std::string heads_settings_json(bool enabled);
// The setting a heads.json object gives: on or off for a boolean "enabled", otherwise (no
// file, not an object, "enabled" missing or of another type) unset.
HeadsSetting heads_setting_from(const std::optional<nlohmann::json>& file);
HeadsSetting read_heads_setting(const std::optional<std::filesystem::path>& path);

// Asks the desktop to leave the window out of screen capture and reads back that it does.
bool exclude_from_capture(HeadsDesktop& desktop, std::uintptr_t window);
// The same, except that a development build told to run the overlay anyway counts it as
// passed.
bool capture_exclusion_passes(ShellContext& cx, std::uintptr_t window);

// Start-up step 7: reads heads.json, probes capture exclusion once with a throwaway window,
// records both and creates the overlay when it is available and not switched off. A
// creation failure is written to `log` and start-up goes on.
void heads_setup(ShellContext& cx, std::ostream& log);

// What the overlay window is made with: hidden, transparent, undecorated, always on top,
// off the taskbar, never focused by itself.
WindowSpec heads_window_spec(std::string url);

// Creates the overlay window (nothing when it exists). It stays hidden; the visibility tick
// decides when it shows.
[[nodiscard]] Status create_heads_window(ShellContext& cx);
// Ends its borrowed focus without handing it back, destroys it and forgets its per-window
// state. Never fails.
void destroy_heads_window(ShellContext& cx);
// Creates or destroys the window as the record's availability and setting say.
void apply_heads_setting(ShellContext& cx, std::ostream& log);

// The overlay's handle while it names a window; otherwise "Chat heads are off.".
[[nodiscard]] Result<NativeHandle> heads_window_handle(ShellContext& cx);

// Physical pixels per logical pixel: the webview's reported scale, else the desktop's scale
// for the window, else 1.
double current_scale(ShellContext& cx, NativeHandle window);

// The monitor's short name: the device name's part after its last backslash, ASCII
// letters and digits only, at most 32; "primary" when nothing is left.
std::string monitor_short_name(std::string_view device_name);

// {"enabled","available","reason","monitor","scale","work"} in that order.
nlohmann::ordered_json heads_info(ShellContext& cx);

// The heads window's page finished loading at `url`: the heads page counts a load, any
// other page has the region emptied so that it never shows or takes clicks.
void on_heads_page_loaded(ShellContext& cx, std::string_view url);

}  // namespace vt
