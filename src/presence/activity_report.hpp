// Presence: the page's activity report — what keeps the user busy (a message playing, a
// live transmission, calls, meetings, the microphone) — kept with the moment it arrived
// in the staged-update section, where the update cycle reads it. The shell does not check
// the claims.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "core/result.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::size_t activity_reasons_limit = 8;

// Replaces the stored report with this one, stamped with the monotonic clock. Fails with
// "too many reasons" or "unknown reason" and then stores nothing.
[[nodiscard]] Status report_activity(ShellContext& cx, bool playing, bool receiving_live,
                                     std::span<const std::string> reasons);

}  // namespace vt
