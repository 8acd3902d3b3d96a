// Linux adapter: what the chat heads overlay asks of an X11 desktop. The overlay window is
// kept off taskbars and pagers and out of the focus through the desktop conventions (EWMH,
// ICCCM), its visible and clickable area is an X shape, monitors come from RandR and work
// areas from the window manager. X11 cannot keep one window out of screen capture, so the
// capture-exclusion calls fail honestly. Owns an XCB connection of its own, like the other
// XCB adapters, so protocol errors go to the request that caused them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/heads_desktop.hpp"
#include "platform/linux/x11_xcb.hpp"

namespace vt {

class X11HeadsDesktop final : public HeadsDesktop {
public:
    using Clock = std::chrono::steady_clock;

    // Empty display name: $DISPLAY. `now` is the clock the cached desktop facts age by.
    explicit X11HeadsDesktop(const std::string& display_name = {},
                             std::function<Clock::time_point()> now = {});
    ~X11HeadsDesktop() override;
    X11HeadsDesktop(const X11HeadsDesktop&) = delete;
    X11HeadsDesktop& operator=(const X11HeadsDesktop&) = delete;
    [[nodiscard]] Status connected() const;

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

    // How many times this adapter has waited for the X server so far; what the overlay's
    // periodic calls cost is measured by it.
    std::uint64_t round_trips() const { return round_trips_; }

private:
    struct Atoms;
    // What the root window says of the desktop, read at once and kept until the server
    // reports a change or it grows too old.
    struct DesktopFacts {
        Clock::time_point read_at;
        std::vector<MonitorInfo> monitors;
        std::optional<PixelRect> work_area;  // the window manager's, for the current desktop
        std::uint32_t wm_check = 0;          // the running manager's check window, or 0
        std::uint32_t active = 0;            // its _NET_ACTIVE_WINDOW
        std::optional<double> dpi;
    };

    // Whether the connection works, after reading what the server reported since the last
    // call; every call starts with it.
    bool ready();
    void handle_events();
    const DesktopFacts* facts();
    std::vector<MonitorInfo> read_monitors();
    std::optional<PixelRect> read_work_area();
    std::optional<double> read_dpi();
    std::uint32_t foreground();
    std::uint32_t focused_top_level();
    std::optional<PixelRect> outer_rect(std::uint32_t window, bool with_frame);
    std::optional<std::uint32_t> server_time();
    void send_to_manager(std::uint32_t window, std::uint32_t type, const std::uint32_t (&data)[5]);
    template <class Reply>
    Reply* counted(Reply* reply) {
        ++round_trips_;
        return reply;
    }

    XcbConnection connection_;
    std::function<Clock::time_point()> now_;
    std::uint32_t root_ = 0;
    std::uint32_t root_visual_ = 0;
    std::uint8_t root_depth_ = 0;
    std::int32_t screen_width_ = 0;
    std::int32_t screen_height_ = 0;
    std::uint32_t clock_window_ = 0;  // an unmapped window of ours for server timestamps
    bool randr_monitors_ = false;     // RandR 1.5 or later
    std::uint8_t randr_event_base_ = 0;
    bool input_shape_ = false;  // the shape extension 1.1 or later
    std::uint64_t round_trips_ = 0;
    std::optional<DesktopFacts> facts_;
    // Without a window manager nothing keeps a window above the others; the window last
    // placed or raised above is put back on top when another is mapped or raised over it.
    std::uint32_t topmost_ = 0;
    bool manager_running_ = false;
    bool restack_pending_ = false;
    std::unique_ptr<Atoms> atoms_;
    // The connection's notices are read as they come in on the main loop, not only when the
    // overlay's calls run, which stop while the overlay is off: so they never pile up.
    unsigned notices_source_ = 0;
};

}  // namespace vt
