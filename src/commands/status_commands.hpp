// Commands: what the page tells the shell about the user's status — the tray status and
// unread count (set_tray_state) and whether its recorder is running (ptt_report).
#pragma once

#include <string_view>

#include "commands/dispatcher.hpp"
#include "state/shell_context.hpp"

namespace vt {

// "recording" sets the tray's recording flag; "idle" clears it and silently ends a talk in
// progress (the page already stopped, so the next press starts a new talk).
[[nodiscard]] Status ptt_report(ShellContext& cx, std::string_view recorder);

[[nodiscard]] Status register_status_commands(Dispatcher& dispatcher);

// get_hotkeys and set_hotkey (a task: it waits for the user to press the new shortcut).
[[nodiscard]] Status register_hotkey_commands(Dispatcher& dispatcher);

// Every command body the shell has, registered with the dispatcher.
[[nodiscard]] Status register_all_commands(Dispatcher& dispatcher);

}  // namespace vt
