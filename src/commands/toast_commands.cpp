#include "commands/toast_commands.hpp"

#include <cstdint>
#include <utility>

#include "presence/message_toasts.hpp"

namespace vt {

namespace {
CommandOutcome integer_or(Result<std::int32_t> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return nlohmann::ordered_json(*result);
}
}  // namespace

Status register_toast_commands(Dispatcher& dispatcher) {
    const std::pair<std::string_view, CommandBody> bodies[] = {
        {"notify",
         [](CommandCall& call) {
             return integer_or(notify_message(call.shell, call.args.string("kind"),
                                              call.args.string("messageId"),
                                              call.args.string("title"), call.args.string("body")));
         }},
        {"retract_toast",
         [](CommandCall& call) {
             return integer_or(
                 retract_toast(call.shell, call.caller.label, call.args.string("messageId")));
         }},
    };
    for (const auto& [name, body] : bodies) {
        if (auto added = dispatcher.add(name, body); !added) return added;
    }
    return ok();
}

}  // namespace vt
