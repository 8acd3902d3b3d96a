/*
 * Registers notify as a deferred main-thread body and retract_toast as an ordinary one; each turns
 * the presence functions' results into the page's JSON answer or error.
 */
#include "commands/toast_commands.hpp"

#include <cstdint>
#include <utility>

#include "presence/message_toasts.hpp"

namespace vt {

Status register_toast_commands(Dispatcher& dispatcher) {
    // notify waits for the notification service's answer without holding the main thread:
    // the page's promise settles when the service has answered.
    if (auto added = dispatcher.add_deferred(
            "notify",
            [](CommandCall& call, Reply reply) {
                // The reply is moved into the callback that notify_message calls with the
                // service's answer: an id becomes the JSON number the page receives, and an error
                // passes through as the rejection message.
                notify_message(call.shell, call.args.string("kind"), call.args.string("messageId"),
                               call.args.string("title"), call.args.string("body"),
                               [reply = std::move(reply)](Result<std::int32_t> id) {
                                   if (!id) return reply(std::unexpected(std::move(id.error())));
                                   reply(nlohmann::ordered_json(*id));
                               });
            });
        !added)
        return added;
    return dispatcher.add("retract_toast", [](CommandCall& call) -> CommandOutcome {
        // The number retract_toast returns becomes the JSON answer, and its error passes through
        // unchanged.
        auto count = retract_toast(call.shell, call.caller.label, call.args.string("messageId"));
        if (!count) return std::unexpected(std::move(count.error()));
        return nlohmann::ordered_json(*count);
    });
}

}  // namespace vt
