// Commands: set_release_ring, the page's choice of the update stream to follow. The ring
// itself and ring.json belong to updates/release_ring.
#pragma once

#include "commands/dispatcher.hpp"
#include "core/result.hpp"

namespace vt {

[[nodiscard]] Status register_ring_command(Dispatcher& dispatcher);

}  // namespace vt
