// Sim: the desktop the chat heads overlay sees — monitors with work areas and device names,
// windows with rectangles, client sizes, class names and scales, the region and placements
// of each window (recorded), capture exclusion, the foreground window and the notification
// state. The webview's own windows (main, heads) take their existence, visibility and
// minimised state from the sim webview, and the foreground window is the sim's one
// foreground value, so every port tells the same story. Failure switches cover every call
// that can fail.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/heads_desktop.hpp"
#include "platform/sim/sim_keys.hpp"
#include "platform/sim/sim_webview.hpp"

namespace vt::sim {

// A window of some other program (or the webview's, for its geometry).
struct SimDesktopWindow {
    bool visible = true;
    bool minimized = false;
    std::optional<PixelRect> rect;
    std::optional<PixelSize> client;
    std::optional<std::string> class_name;
    std::optional<double> scale;
    std::size_t monitor = 0;  // index into the monitors; out of range: the primary
};

class SimHeadsDesktop final : public HeadsDesktop {
public:
    SimHeadsDesktop(SimWebview& webview, SimForegroundWindow& foreground);

    bool set_capture_exclusion(std::uintptr_t window) override;
    std::optional<bool> capture_excluded(std::uintptr_t window) override;
    std::string_view no_capture_exclusion_reason() const override;
    std::uintptr_t create_probe_window() override;
    void destroy_probe_window(std::uintptr_t window) override;
    [[nodiscard]] Status make_overlay(std::uintptr_t window) override;
    bool is_window(std::uintptr_t window) override;
    bool is_visible(std::uintptr_t window) override;
    bool is_minimized(std::uintptr_t window) override;
    std::optional<MonitorInfo> monitor_of(std::uintptr_t window) override;
    std::optional<double> window_scale(std::uintptr_t window) override;
    std::optional<PixelRect> window_rect(std::uintptr_t window) override;
    std::optional<PixelSize> client_size(std::uintptr_t window) override;
    [[nodiscard]] Status place_topmost(std::uintptr_t window, const PixelRect& rect) override;
    [[nodiscard]] Status raise_topmost(std::uintptr_t window) override;
    [[nodiscard]] Status set_region(std::uintptr_t window,
                                    const std::vector<RegionPart>& parts) override;
    bool set_foreground_window(std::uintptr_t window) override;
    std::optional<UserNotificationState> user_notification_state() override;
    std::optional<std::string> class_name(std::uintptr_t window) override;

    // --- test side ---
    // Monitors, the first one primary. Starts with one 1920 × 1080 monitor "\\.\DISPLAY1"
    // whose work area leaves 40 pixels at the bottom for a taskbar.
    void set_monitors(std::vector<MonitorInfo> monitors);
    // Adds or replaces a window; handles of the webview's windows keep their existence,
    // visibility and minimised state from the webview.
    void set_window(std::uintptr_t window, SimDesktopWindow record);
    void remove_window(std::uintptr_t window);
    // Which monitor the window is on (index; the primary for a window on none).
    void move_to_monitor(std::uintptr_t window, std::size_t monitor);

    // The window's region as last set; none when never set.
    std::optional<std::vector<RegionPart>> region(std::uintptr_t window);
    std::size_t region_sets(std::uintptr_t window);
    // Every place_topmost and raise_topmost, in order.
    std::vector<std::pair<std::uintptr_t, PixelRect>> placements();
    std::vector<std::uintptr_t> raises();
    std::vector<std::uintptr_t> overlays_made();
    // Probe windows made and not yet destroyed, and every window asked to be excluded.
    std::size_t live_probe_windows();
    std::vector<std::uintptr_t> capture_exclusion_asks();
    std::vector<std::uintptr_t> foreground_asks();

    // Capture exclusion works; when false, asking fails.
    bool capture_exclusion_supported = true;
    // The ask succeeds but another affinity is read back.
    bool capture_reads_back_other = false;
    std::string reason =
        "This version of Windows can't hide chat heads from screen sharing, "
        "so they are off.";
    std::optional<UserNotificationState> notification_state =
        UserNotificationState::accepts_notifications;

    // Failure switches.
    bool fail_probe_window = false;
    bool fail_make_overlay = false;
    bool fail_monitor_info = false;
    bool fail_window_rect = false;
    bool fail_client_size = false;
    bool fail_place = false;
    bool fail_region = false;
    bool fail_class_name = false;
    bool refuse_foreground = false;

private:
    std::optional<WindowLabel> webview_label(std::uintptr_t window);
    SimDesktopWindow* record(std::uintptr_t window);

    SimWebview& webview_;
    SimForegroundWindow& foreground_;
    std::mutex mutex_;
    std::vector<MonitorInfo> monitors_;
    std::map<std::uintptr_t, SimDesktopWindow> windows_;
    std::map<std::uintptr_t, std::vector<RegionPart>> regions_;
    std::map<std::uintptr_t, std::size_t> region_sets_;
    std::vector<std::pair<std::uintptr_t, PixelRect>> placements_;
    std::vector<std::uintptr_t> raises_;
    std::vector<std::uintptr_t> overlays_;
    std::vector<std::uintptr_t> capture_asks_;
    std::vector<std::uintptr_t> foreground_asks_;
    std::map<std::uintptr_t, bool> excluded_;
    std::vector<std::uintptr_t> probes_;
    std::uintptr_t next_probe_ = 0x9000;
};

}  // namespace vt::sim
