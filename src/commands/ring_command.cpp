#include "commands/ring_command.hpp"

#include <iostream>
#include <string>

#include "tray/tray_state.hpp"
#include "updates/release_ring.hpp"

namespace vt {

Status register_ring_command(Dispatcher& dispatcher) {
    return dispatcher.add("set_release_ring", [](CommandCall& call) -> CommandOutcome {
        const RingChoice choice = set_release_ring(call.shell, call.args.string("ring"), std::cerr);
        // The tray's about entry names the ring; an unchanged ring needs no redraw.
        if (choice.changed) refresh_tray(call.shell);
        return nlohmann::ordered_json(std::string(to_string(choice.ring)));
    });
}

}  // namespace vt
