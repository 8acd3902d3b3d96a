/*
 * Registers the three integration commands from a table of name and body pairs, stopping at the
 * first name the dispatcher refuses and returning that error.
 */
#include "commands/integrations.hpp"

namespace vt {

Status register_integration_commands(Dispatcher& dispatcher) {
    const std::pair<std::string_view, CommandBody> bodies[] = {
        {"open_teams_chat",
         [](CommandCall& call) {
             return open_teams_chat(call.shell, call.caller.label, call.args.string("address"),
                                    call.args.string("message"));
         }},
        {"get_autostart", [](CommandCall& call) { return get_autostart(call.shell); }},
        {"set_autostart",
         [](CommandCall& call) { return set_autostart(call.shell, call.args.boolean("enabled")); }},
    };
    for (const auto& [name, body] : bodies) {
        // The table entries are const, so each body is copied into the dispatcher's by-value
        // parameter.
        if (auto added = dispatcher.add(name, body); !added) return added;
    }
    return ok();
}

}  // namespace vt
