// Commands: the page's side of message toasts — notify and retract_toast (main window only);
// the rules live in presence/message_toasts.hpp.
#pragma once

#include "commands/dispatcher.hpp"

namespace vt {

[[nodiscard]] Status register_toast_commands(Dispatcher& dispatcher);

}  // namespace vt
