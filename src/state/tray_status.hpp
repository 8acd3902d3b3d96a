// State: the status the notification-area icon, tooltip, menu and window title show.
// The numeric codes are fixed: they are what the icon drawing and the tray record share.
#pragma once

#include <cstdint>
#include <string_view>

namespace vt {

// What the tray shows right now: the page's stored status, or recording while the
// recorder runs. The values are the displayed status codes 0 to 6.
enum class DisplayedStatus : uint8_t {
    checking = 0,
    live = 1,
    paused_by_you = 2,
    paused_on_call = 3,
    offline = 4,
    recording = 5,
    going_live = 6,
};

// The enumerator's own name ("paused_by_you"), for diagnostics and file names; the
// user-facing status texts belong to the tray record.
constexpr std::string_view to_string(DisplayedStatus status) {
    switch (status) {
        case DisplayedStatus::checking:
            return "checking";
        case DisplayedStatus::live:
            return "live";
        case DisplayedStatus::paused_by_you:
            return "paused_by_you";
        case DisplayedStatus::paused_on_call:
            return "paused_on_call";
        case DisplayedStatus::offline:
            return "offline";
        case DisplayedStatus::recording:
            return "recording";
        case DisplayedStatus::going_live:
            return "going_live";
    }
    return "unknown";
}

}  // namespace vt
