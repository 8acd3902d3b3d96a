// Commands: the chat heads overlay's five commands — the user's switch (set_heads, a task
// that saves heads.json and has the main thread create or destroy the window), the heads
// info, and the heads page's region, focus and conversation requests.
#pragma once

#include <iosfwd>

#include "commands/dispatcher.hpp"
#include "state/shell_context.hpp"

namespace vt {

// Runs on a worker: saves the switch (one save at a time), records it, has the main thread
// apply it and answers with the heads info. `log` hears of a window that could not be made.
[[nodiscard]] CommandOutcome set_heads(ShellContext& cx, WindowLabel caller, bool enabled,
                                       std::ostream& log);

// set_heads, get_heads_info, heads_region, heads_focus and heads_open_app.
[[nodiscard]] Status register_heads_commands(Dispatcher& dispatcher);

}  // namespace vt
