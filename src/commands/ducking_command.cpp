/*
 * Registers duck_audio, which passes the caller's window label and the "on" flag to duck_audio and
 * answers null, or passes the queueing error on unchanged.
 */
#include "commands/ducking_command.hpp"

#include "presence/ducking.hpp"

namespace vt {

Status register_ducking_command(Dispatcher& dispatcher) {
    return dispatcher.add("duck_audio", [](CommandCall& call) -> CommandOutcome {
        if (auto queued = duck_audio(call.shell, call.caller.label, call.args.boolean("on"));
            !queued)
            return fail(queued.error());
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace vt
