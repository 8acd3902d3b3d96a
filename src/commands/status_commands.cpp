/*
 * Holds the status and hotkey command bodies and the function that registers every command the
 * shell has. ptt_report updates the shared tray and talk timing sections and then redraws the
 * tray; the other bodies forward decoded arguments and turn Status results into null answers.
 * register_all_commands runs each group's registration in a fixed order and stops at the first
 * failure.
 */
#include "commands/status_commands.hpp"

#include <utility>

#include "commands/activity_commands.hpp"
#include "commands/ducking_command.hpp"
#include "commands/heads_commands.hpp"
#include "commands/integrations.hpp"
#include "commands/ring_command.hpp"
#include "commands/toast_commands.hpp"
#include "commands/update_commands.hpp"
#include "keys/capture.hpp"
#include "tray/tray_state.hpp"

namespace vt {

namespace {
// Success becomes a null JSON answer; a failure passes its message through unchanged.
CommandOutcome nothing_or(Status status) {
    if (!status) return std::unexpected(std::move(status.error()));
    return nlohmann::ordered_json(nullptr);
}
}  // namespace

Status ptt_report(ShellContext& cx, std::string_view recorder) {
    // Only these two exact strings are accepted; anything else, case variants included, is refused
    // before the tray is touched or redrawn.
    if (recorder == "recording") {
        cx.state.tray.with([](TraySection& t) { t.recording = true; });
    } else if (recorder == "idle") {
        cx.state.tray.with([](TraySection& t) { t.recording = false; });
        // Resetting talk_start drops the talk in progress, so the next press starts a new talk.
        cx.state.talk.with([](TalkTimingSection& t) { t.talk_start.reset(); });
    } else {
        return fail("unknown recorder state");
    }
    // One redraw covers either change.
    refresh_tray(cx);
    return ok();
}

Status register_status_commands(Dispatcher& dispatcher) {
    if (auto added = dispatcher.add("set_tray_state",
                                    [](CommandCall& call) {
                                        return nothing_or(set_tray_state(call.shell,
                                                                         call.args.string("status"),
                                                                         call.args.u32("unread")));
                                    });
        !added)
        return added;
    return dispatcher.add("ptt_report", [](CommandCall& call) {
        return nothing_or(ptt_report(call.shell, call.args.string("recorder")));
    });
}

Status register_hotkey_commands(Dispatcher& dispatcher) {
    if (auto added = dispatcher.add(
            "get_hotkeys",
            [](CommandCall& call) -> CommandOutcome { return get_hotkeys(call.shell); });
        !added)
        return added;
    return dispatcher.add("set_hotkey", [](CommandCall& call) -> CommandOutcome {
        // The request record is decoded here, and its errors are wrapped like the dispatcher's,
        // e.g. "invalid args for command set_hotkey: ...".
        auto request = decode_hotkey_request(call.args.value("request"));
        if (!request) return fail(invalid_args_message(call.spec.name, request.error()));
        return set_hotkey(call.shell, *request);
    });
}

// A failing group ends registration: if the toast group fails, for example, the ducking, activity,
// ring, update, heads and integration groups are never registered.
Status register_all_commands(Dispatcher& dispatcher) {
    if (auto added = register_status_commands(dispatcher); !added) return added;
    if (auto added = register_hotkey_commands(dispatcher); !added) return added;
    if (auto added = register_toast_commands(dispatcher); !added) return added;
    if (auto added = register_ducking_command(dispatcher); !added) return added;
    if (auto added = register_activity_commands(dispatcher); !added) return added;
    if (auto added = register_ring_command(dispatcher); !added) return added;
    if (auto added = register_update_commands(dispatcher); !added) return added;
    if (auto added = register_heads_commands(dispatcher); !added) return added;
    return register_integration_commands(dispatcher);
}

}  // namespace vt
