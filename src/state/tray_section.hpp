// State: the tray section, the status record behind the notification-area icon. Its rules
// (refresh_tray, the going-live countdown) live in the tray module.
#pragma once

#include <cstdint>
#include <optional>

#include "core/clock.hpp"
#include "state/tray_status.hpp"

namespace vt {

struct TraySection {
    DisplayedStatus status = DisplayedStatus::checking;  // never recording (5)
    std::optional<MonoTime> countdown_start;
    std::uint8_t seconds_left = 5;
    std::uint32_t unread = 0;
    bool recording = false;
};

}  // namespace vt
