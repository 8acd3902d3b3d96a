/*
 * Answers the page's updater commands. get_app_info gathers the shell's ring, lock-watch status,
 * side-button hook, update sections and idle time into one ordered JSON object. install_update
 * hands a main-window request to request_install, and ack_update_events passes the page's "upto"
 * argument on. The helpers in the unnamed namespace only shape values into JSON, with or_null
 * turning an empty optional into an explicit null so each key stays present.
 * register_update_commands adds the three commands in turn.
 */
#include "commands/update_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "keys/side_buttons.hpp"
#include "updates/update_channel.hpp"
#include "updates/update_cycle.hpp"
#include "updates/update_events.hpp"

namespace vt {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string_view lock_watch_text(LockWatchStatus status) {
    switch (status) {
        case LockWatchStatus::starting:
            return "starting";
        case LockWatchStatus::running:
            return "running";
        case LockWatchStatus::retrying:
            return "retrying";
        case LockWatchStatus::stopped:
            return "stopped";
    }
    // Reached only by a value outside the four named statuses, such as one produced by a cast; it
    // reads as stopped.
    return "stopped";
}

template <class T>
ordered_json or_null(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// With nothing staged, the whole "update" key is null rather than an empty object.
ordered_json staged_update_json(const StagedUpdateSection& s) {
    if (!s.staged) return nullptr;
    ordered_json update = ordered_json::object();
    update["version"] = s.staged->version;
    update["security"] = s.staged->security;
    // Every branch sets both secs_left and hold, so both keys are always present: ready gives a
    // hold reason and no countdown, and security_countdown gives the remaining seconds and no
    // hold.
    switch (s.state) {
        case InstallState::ready:
            update["secs_left"] = nullptr;
            update["hold"] = std::string(to_string(static_cast<HoldReason>(s.hold)));
            break;
        case InstallState::security_countdown:
            update["secs_left"] = s.secs_left;
            update["hold"] = nullptr;
            break;
        case InstallState::none:
        case InstallState::installing:
        case InstallState::fresh:
            // Outside both waiting states a security update reports zero seconds left and any
            // other update reports null; a staged security update in the installing state, for
            // example, gives secs_left 0.
            update["secs_left"] = s.staged->security ? ordered_json(0) : ordered_json(nullptr);
            update["hold"] = nullptr;
            break;
    }
    return update;
}

ordered_json event_json(const UpdateEvent& event) {
    ordered_json json = ordered_json::object();
    json["id"] = event.id;
    json["kind"] = event.kind;
    json["class"] = event.event_class;
    json["version"] = or_null(event.version);
    json["app_version"] = event.app_version;
    json["ring"] = event.ring;
    json["target"] = event.target;
    json["at"] = event.at;
    return json;
}

}  // namespace

// Ring, lock-watch status and hook state are each read on their own before any update section is
// locked, so they are not part of the consistent view taken below.
ordered_json get_app_info(ShellContext& cx) {
    const RingSection ring = cx.state.ring.snapshot();
    const LockWatchStatus lock_watch = cx.records.lock_watch.load();
    const bool mouse_hook = side_button_hook_running(cx);

    ordered_json info = ordered_json::object();
    info["version"] = to_string(running_version());
    info["target"] = std::string(to_string(build_update_target()));
    info["ring"] = std::string(to_string(ring.ring));
    // A learnt_at of 0 counts as never learnt and is written as null.
    info["ring_learnt_at"] =
        ring.learnt_at == 0 ? ordered_json(nullptr) : ordered_json(ring.learnt_at);
    {
        // One consistent view of the four update sections, taken in their fixed order.
        auto check = cx.state.update_check.lock();
        auto previous = cx.state.previous_version.lock();
        auto staged = cx.state.staged_update.lock();
        auto events = cx.state.update_events.lock();
        info["update_check"] = or_null(check->update_check);
        info["lock_watch"] = std::string(lock_watch_text(lock_watch));
        info["mouse_hook"] = mouse_hook ? "running" : "off";
        info["previous_version"] = or_null(previous->previous_version);
        info["update"] = staged_update_json(*staged);
        ordered_json queued = ordered_json::array();
        // Events are listed in the order the section holds them.
        for (const UpdateEvent& event : events->events) queued.push_back(event_json(event));
        info["update_events"] = std::move(queued);
    }
    // Asked of the desktop after the sections are released: no platform call under a lock.
    auto idle = cx.platform.idle_time.since_last_input();
    // No reading from the desktop gives null; otherwise the duration's count is written as an
    // unsigned number.
    info["idle_ms"] =
        idle ? ordered_json(static_cast<std::uint64_t>(idle->count())) : ordered_json(nullptr);
    return info;
}

// Each add is checked in turn; the first failure is returned, and the commands after it are not
// registered.
Status register_update_commands(Dispatcher& dispatcher) {
    if (auto added = dispatcher.add(
            "get_app_info",
            [](CommandCall& call) -> CommandOutcome { return get_app_info(call.shell); });
        !added)
        return added;
    if (auto added = dispatcher.add("install_update",
                                    [](CommandCall& call) -> CommandOutcome {
                                        // Any caller other than the main window is refused before
                                        // an install is requested.
                                        if (call.caller.label != WindowLabel::main)
                                            return fail("only the main window installs updates");
                                        // A false result from request_install means nothing was
                                        // ready, so the page gets this message instead of null.
                                        if (!request_install(call.shell))
                                            return fail("No update is ready to install.");
                                        return ordered_json(nullptr);
                                    });
        !added)
        return added;
    return dispatcher.add("ack_update_events", [](CommandCall& call) -> CommandOutcome {
        // The command answers null whatever ack_update_events does with upto.
        ack_update_events(call.shell, call.args.u64("upto"));
        return ordered_json(nullptr);
    });
}

}  // namespace vt
