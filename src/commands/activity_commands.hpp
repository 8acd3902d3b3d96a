// Commands: the page's activity report (report_activity), stored for the update cycle.
#pragma once

#include "commands/dispatcher.hpp"
#include "core/result.hpp"

namespace vt {

[[nodiscard]] Status register_activity_commands(Dispatcher& dispatcher);

}  // namespace vt
