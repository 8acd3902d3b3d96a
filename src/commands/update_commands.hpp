// Commands: the page's side of the updater — get_app_info (the shell's version, ring and
// update state in one snapshot), install_update and ack_update_events.
#pragma once

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "core/result.hpp"
#include "state/shell_context.hpp"

namespace vt {

// The eleven keys in their fixed order, every one always present (null rather than absent).
nlohmann::ordered_json get_app_info(ShellContext& cx);

[[nodiscard]] Status register_update_commands(Dispatcher& dispatcher);

}  // namespace vt
