// Tray: the status record behind the notification-area icon, its tooltip, menu and the
// main window title, kept in step by refresh_tray(). The page sets the status with
// set_tray_state; the shell adds the recorder flag and the going-live countdown. Drawing
// lives in tray_icon.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/page_events.hpp"
#include "core/result.hpp"
#include "platform/tray.hpp"
#include "state/shell_context.hpp"
#include "state/tray_status.hpp"

namespace vt {

inline constexpr std::string_view tray_icon_id = "qx-tray";
inline constexpr std::uint32_t unread_limit = 10000;
inline constexpr std::chrono::milliseconds going_live_span{5000};
inline constexpr std::chrono::milliseconds countdown_period{250};
inline constexpr int countdown_rounds = 20;

// What refresh_tray shows, computed under the tray lock.
struct TrayView {
    DisplayedStatus status = DisplayedStatus::checking;
    int going_live_seconds = 5;  // n of "Going live in {n}s"
    std::uint32_t unread = 0;
};

// What the menu needs from other sections.
struct MenuFacts {
    std::string pause;         // pause shortcut text
    bool pause_taken = false;  // the pause text is in `taken`
    std::optional<std::string> staged_version;
    bool staged_security = false;
    bool staged_not_installed = false;  // this copy cannot install it (not an installed copy)
    std::string app_version;
    std::string ring;
};

TrayView displayed_view(const TraySection& tray, MonoTime now);
std::string status_text(const TrayView& view);
std::string tray_tooltip(const TrayView& view);
std::string window_title(const TrayView& view);
TrayMenu tray_menu(const TrayView& view, const MenuFacts& facts);

enum class ToggleVariant { menu, pause_key };
std::optional<TrayAction> tray_toggle_action(DisplayedStatus status, ToggleVariant variant);

// The command body: status text and unread count from the page.
[[nodiscard]] Status set_tray_state(ShellContext& cx, std::string_view status,
                                    std::uint32_t unread);

void refresh_tray(ShellContext& cx);

// Creates the icon "qx-tray" with the checking image, tooltip and menu, wired to the
// menu and icon handlers.
[[nodiscard]] Status create_tray_icon(ShellContext& cx);

// One round of a going-live countdown thread: false when the thread should stop because a
// newer countdown or another status owns the display.
bool going_live_countdown_tick(ShellContext& cx, MonoTime started_for);

void on_tray_menu(ShellContext& cx, std::string_view menu_id);
void on_tray_icon_event(ShellContext& cx, TrayIconEvent event);

// The pause key's action (the pause shortcut of the hotkeys): sends 'qx:tray-action'.
void on_pause_key(ShellContext& cx);

}  // namespace vt
