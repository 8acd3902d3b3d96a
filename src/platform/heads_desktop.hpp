// Port: what the chat heads overlay asks of the desktop — capture exclusion and its probe
// window, the overlay's window kind, monitors and work areas, the window's place and size,
// its visible and clickable region, the foreground window and the full-screen facts.
// Windows are named by WebviewShell::native_handle values; every call runs on the main
// thread and none blocks for long.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vt {

// A rectangle in physical screen (or window) pixels; right and bottom are exclusive.
struct PixelRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::int64_t width() const { return std::int64_t{right} - left; }
    std::int64_t height() const { return std::int64_t{bottom} - top; }
    bool operator==(const PixelRect&) const = default;
};

struct PixelSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

// A monitor: its device name as the desktop gives it, its whole rectangle and its work area
// (the rectangle less panels and docks), in physical screen pixels.
struct MonitorInfo {
    std::string device_name;
    PixelRect monitor;
    PixelRect work;
    bool operator==(const MonitorInfo&) const = default;
};

enum class RegionKind : std::uint8_t { rectangle, rounded_rectangle, ellipse };

// One part of a window region, in window pixels: a rectangle, a rectangle whose corners are
// rounded with the given diameter, or the ellipse inscribed in the rectangle. As the region
// calls of the overlay's rules take them, rounded rectangles and ellipses cover right and
// bottom one pixel further than rectangles do.
struct RegionPart {
    RegionKind kind = RegionKind::rectangle;
    std::int32_t diameter = 0;  // rounded rectangles only
    PixelRect rect;
    bool operator==(const RegionPart&) const = default;
};

// What the desktop says of the user at the moment, as far as notifications go.
enum class UserNotificationState : std::uint8_t {
    not_present,
    busy,                 // a full-screen application the desktop knows of
    running_full_screen,  // a full-screen game or video
    presentation_mode,    // a slide show
    accepts_notifications,
    quiet_time,
    app,
};

class HeadsDesktop {
public:
    virtual ~HeadsDesktop() = default;

    // Capture exclusion: asks that the window be left out of screen sharing and recording,
    // and reads back whether it is. A desktop that cannot do it fails the first or answers
    // false (or none) to the second.
    virtual bool set_capture_exclusion(std::uintptr_t window) = 0;
    virtual std::optional<bool> capture_excluded(std::uintptr_t window) = 0;
    // Why the overlay is off where capture exclusion fails, in this desktop's words.
    virtual std::string_view no_capture_exclusion_reason() const = 0;

    // A throwaway 1 × 1 undecorated tool window at (0, 0) for the capture-exclusion probe:
    // 0 when it cannot be made. Destroying it ignores failures.
    virtual std::uintptr_t create_probe_window() = 0;
    virtual void destroy_probe_window(std::uintptr_t window) = 0;

    // Makes the window the overlay kind: an undecorated pop-up that never activates when
    // clicked and is listed in no taskbar, pager or window switcher.
    [[nodiscard]] virtual Status make_overlay(std::uintptr_t window) = 0;

    // Whether the handle names a window now, whether that window is shown, and whether it
    // is minimised. False when it names none.
    virtual bool is_window(std::uintptr_t window) = 0;
    virtual bool is_visible(std::uintptr_t window) = 0;
    virtual bool is_minimized(std::uintptr_t window) = 0;

    // The monitor the window is on (most of it), or the primary monitor when it is on none;
    // none when the desktop cannot say.
    virtual std::optional<MonitorInfo> monitor_of(std::uintptr_t window) = 0;
    // The scale the desktop gives the window (its DPI over 96), none when it gives none.
    virtual std::optional<double> window_scale(std::uintptr_t window) = 0;

    // The window's outer rectangle on the screen and its client area's size; none when they
    // cannot be read.
    virtual std::optional<PixelRect> window_rect(std::uintptr_t window) = 0;
    virtual std::optional<PixelSize> client_size(std::uintptr_t window) = 0;
    // Moves and sizes the window and puts it above every window that is not itself kept
    // above; never activates it. raise_topmost does the same without moving it.
    [[nodiscard]] virtual Status place_topmost(std::uintptr_t window, const PixelRect& rect) = 0;
    [[nodiscard]] virtual Status raise_topmost(std::uintptr_t window) = 0;
    // Gives the window exactly the union of the parts as its visible and clickable area:
    // no parts, nothing of it shows and every click goes to the window below.
    [[nodiscard]] virtual Status set_region(std::uintptr_t window,
                                            const std::vector<RegionPart>& parts) = 0;

    // Brings the window to the front with the keyboard focus; false when the desktop
    // refuses.
    virtual bool set_foreground_window(std::uintptr_t window) = 0;
    // The desktop's notification state; none when it cannot be read.
    virtual std::optional<UserNotificationState> user_notification_state() = 0;
    // The window's class name. The desktop's own background and panel windows answer
    // "Progman" and "Shell_TrayWnd", the names the full-screen rule knows them by.
    virtual std::optional<std::string> class_name(std::uintptr_t window) = 0;
};

}  // namespace vt
