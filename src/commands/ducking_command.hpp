// Commands: duck_audio, the page's on and off requests for lowering other applications'
// sound while it plays messages. The work happens off the main thread (presence/ducking).
#pragma once

#include "commands/dispatcher.hpp"
#include "core/result.hpp"

namespace vt {

[[nodiscard]] Status register_ducking_command(Dispatcher& dispatcher);

}  // namespace vt
