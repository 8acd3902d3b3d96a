/*
 * Decides, on a thread that wakes every five seconds, whether the staged update is installed now,
 * and launches it. start_update_cycle spawns the thread running run_update_cycle, and each round
 * calls update_cycle_round. A round reads whether the user is transmitting, then runs
 * evaluate_staged_update under the staged-update section's lock, which stores the state, hold and
 * seconds left and hands out at most one launch per staged update. Once the lock is released, a
 * state change reaches the page and the tray, and a launch goes to launch_staged_update, which
 * either exits the shell or records the refusal. request_install only sets the clicked flag that
 * the next evaluation reads.
 */
#include "updates/update_cycle.hpp"

#include <ostream>
#include <string>
#include <utility>

#include "app/page_events.hpp"
#include "config/settings.hpp"
#include "tray/tray_state.hpp"
#include "updates/installed_copy.hpp"
#include "updates/update_channel.hpp"
#include "updates/update_check.hpp"
#include "updates/update_events.hpp"

namespace vt {

// A value outside the enum falls through the switch to the same text as activity_unknown.
std::string_view to_string(HoldReason reason) {
    switch (reason) {
        case HoldReason::transmitting:
            return "transmitting";
        case HoldReason::on_call:
            return "on-call";
        case HoldReason::meeting:
            return "meeting";
        case HoldReason::mic_in_use:
            return "mic-in-use";
        case HoldReason::receiving_live:
            return "receiving-live";
        case HoldReason::playing:
            return "playing";
        case HoldReason::activity_unknown:
            return "activity-unknown";
        case HoldReason::not_idle_long_enough:
            return "not-idle-long-enough";
    }
    return "activity-unknown";
}

namespace {

// A staged version that does not parse counts as not newer, so the evaluation clears its timers
// and leaves the state none.
bool is_newer_than(const std::string& staged, const Version& running) {
    auto version = parse_version(staged);
    return version && running < *version;
}

// The first hold reason the page's last activity report gives, if any.
std::optional<HoldReason> activity_hold(const std::optional<ActivityReport>& report, MonoTime now) {
    // Silence is not taken as idleness: no report, or one that arrived more than 150 s before now
    // (say 151 s), holds the update as activity-unknown.
    if (!report || now - report->arrived > activity_report_staleness)
        return HoldReason::activity_unknown;
    // The checks run in HoldReason order, so a call that is also a meeting reports on-call.
    if (report->qx_call || report->teams_call || report->desk_phone_call)
        return HoldReason::on_call;
    if (report->meeting || report->presenting) return HoldReason::meeting;
    if (report->mic_in_use) return HoldReason::mic_in_use;
    if (report->receiving_live) return HoldReason::receiving_live;
    if (report->playing) return HoldReason::playing;
    return std::nullopt;
}

}  // namespace

// Each branch sets next and hold, and these are stored only at the end. A branch that sets
// neither, such as nothing newer staged, leaves state none, hold 0 and secs_left 0.
StagedEvaluation evaluate_staged_update(StagedUpdateSection& s, const Version& running, bool busy,
                                        MonoTime now) {
    const std::uint64_t now_ms = shell_monotonic_ms(now);
    StagedEvaluation result;
    InstallState next = InstallState::none;
    std::uint8_t hold = 0;
    std::uint64_t secs_left = 0;

    // Clearing clicked here means a click made for one update does not carry over to the next one
    // staged.
    auto clear_timers = [&] {
        s.idle_timer_started = false;
        s.security_timer_started = false;
        s.clicked = false;
    };
    // Any hold restarts the idle wait, so the two minutes must pass with no hold in between.
    auto held = [&](HoldReason reason) {
        s.idle_timer_started = false;
        next = InstallState::ready;
        hold = static_cast<std::uint8_t>(reason);
    };
    // While installing, hold carries the trigger's value. launch_attempted lets only the first
    // installing evaluation of this staged update take the launch, and later rounds keep the state
    // without launching again.
    auto install = [&](InstallTrigger trigger) {
        next = InstallState::installing;
        hold = static_cast<std::uint8_t>(trigger);
        if (!s.launch_attempted && s.staged) {
            s.launch_attempted = true;
            result.launch = *s.staged;
        }
    };

    if (!s.staged || !is_newer_than(s.staged->version, running) || s.not_installed) {
        clear_timers();
    } else if (s.staged->security) {
        if (!s.security_timer_started) {
            s.security_timer_started = true;
            // The countdown starts at whichever is later, the staging time or the first
            // evaluation. For example, staged at 10000 ms and first seen at 25000 ms gives a base
            // of 25000 and a deadline of 85000.
            s.security_timer_base_ms = std::max(s.staged->staged_at_ms, now_ms);
        }
        const std::uint64_t deadline = s.security_timer_base_ms + security_countdown_ms;
        if (deadline > now_ms) {
            next = InstallState::security_countdown;
            // Rounds up: at 84001 ms, 999 ms remain, so secs_left is 1. At exactly 85000 the
            // deadline is no longer greater than now, so the update installs.
            secs_left = (deadline - now_ms + 999) / 1000;
        } else if (busy) {
            next = InstallState::security_countdown;
        } else {
            install(InstallTrigger::security);
        }
    } else if (busy) {
        held(HoldReason::transmitting);
    } else if (s.clicked) {
        install(InstallTrigger::clicked);
    } else if (auto reason = activity_hold(s.activity, now)) {
        held(*reason);
    } else {
        if (!s.idle_timer_started) {
            s.idle_timer_started = true;
            s.idle_timer_start_ms = now_ms;
        }
        // Started at 40000 ms: at 160000 the difference is 120000, which reaches
        // idle_install_after_ms, so the update installs; at 159999 it stays ready with
        // not-idle-long-enough.
        if (now_ms - s.idle_timer_start_ms >= idle_install_after_ms) {
            install(InstallTrigger::idle);
        } else {
            next = InstallState::ready;
            hold = static_cast<std::uint8_t>(HoldReason::not_idle_long_enough);
        }
    }

    // Comparing with the stored state means the page event and tray refresh fire only on a
    // transition, not every round.
    result.changed = next != s.state;
    result.state = next;
    s.state = next;
    s.hold = hold;
    s.secs_left = secs_left;
    return result;
}

bool user_is_transmitting(ShellContext& cx) {
    if (cx.state.tray.with([](TraySection& t) { return t.recording; })) return true;
    return cx.state.talk.with([](TalkTimingSection& t) { return t.talk_start.has_value(); });
}

void update_cycle_round(ShellContext& cx, MonoTime now, std::ostream& diagnostics) {
    const Version& running = running_version();
    // The transmitting check locks the tray and talk sections before the staged-update section is
    // locked, so the evaluation itself holds just that one lock.
    const bool busy = user_is_transmitting(cx);
    StagedEvaluation evaluation = cx.state.staged_update.with(
        [&](StagedUpdateSection& s) { return evaluate_staged_update(s, running, busy, now); });

    if (evaluation.changed) {
        if (evaluation.state == InstallState::ready)
            deliver_event(cx.platform.webview, WindowLabel::main,
                          update_script(UpdateAction::ready));
        if (evaluation.state == InstallState::security_countdown)
            deliver_event(cx.platform.webview, WindowLabel::main,
                          update_script(UpdateAction::security));
        refresh_tray(cx);
    }
    // The launch runs after the section's lock is released, because launch_staged_update locks
    // that section again when the launch is refused.
    if (evaluation.launch) launch_staged_update(cx, *evaluation.launch, diagnostics);
}

void launch_staged_update(ShellContext& cx, const StagedUpdate& staged, std::ostream& diagnostics) {
    // Without the local data folder there is nowhere to keep the attempt record; the launch
    // is not made, and launch_attempted keeps it from being tried again for this update.
    auto local = cx.platform.paths.local_data_folder();
    if (!local) return;
    InstallerLaunchRequest request;
    request.installer = staged.installer_path;
    request.version = staged.version;
    request.security = staged.security;
    request.key_label = staged.key_label;
    request.signed_timestamp = staged.signed_timestamp;
    request.running_version = to_string(running_version());
    request.ring = to_string(cx.state.ring.with([](RingSection& r) { return r.ring; }));
    request.target = to_string(build_update_target());
    request.local_data_folder = *local;

    auto launched = cx.platform.installer_launcher.launch_installer(request);
    if (launched) {
        diagnostics << "[updater] installing " << staged.version << '\n';
        // On success the shell exits with status 0, and nothing after this runs.
        cx.platform.webview.exit(0);
        return;
    }
    // The reason text is used as it is for the status, the page event and the event's class, and
    // record_event drops the event unless the reason is lowercase letters, digits and hyphens.
    const std::string& reason = launched.error();
    diagnostics << "[updater] staged update refused at install time (" << reason << ")\n";
    cx.state.staged_update.with([&](StagedUpdateSection& s) {
        // A check may have staged a newer update while this one was being launched; that
        // one has not been refused and keeps its own chance.
        if (!s.staged || s.staged->installer_path != staged.installer_path ||
            s.staged->version != staged.version || s.staged->staged_at_ms != staged.staged_at_ms)
            return;
        // A copy that is not installed keeps the update: nothing is wrong with it, and its
        // installer can still be run by hand. Any other refusal drops it.
        if (reason == not_installed_reason)
            s.not_installed = true;
        else
            s.staged.reset();
    });
    // The status, page event and event are set even when the section already holds a newer update,
    // because they report this launch.
    cx.state.update_check.with([&](UpdateCheckSection& c) { c.update_check = reason; });
    deliver_event(cx.platform.webview, WindowLabel::main, update_failed_script(reason));
    record_event(cx, "install-refused", reason, staged.version);
    refresh_tray(cx);
}

// Only sets clicked; the install comes on a later round. A transmitting user still holds it, while
// page activity does not, because the clicked rule is tried first.
bool request_install(ShellContext& cx) {
    return cx.state.staged_update.with([](StagedUpdateSection& s) {
        if (!s.staged || s.staged->security || s.not_installed) return false;
        s.clicked = true;
        return true;
    });
}

void run_update_cycle(ShellContext& cx, const std::function<bool()>& keep_running,
                      std::ostream& diagnostics) {
    while (keep_running()) {
        cx.platform.threads.sleep_for(update_cycle_period);
        // Checked again after the sleep, so a stop requested during the sleep runs no further
        // round.
        if (!keep_running()) return;
        update_cycle_round(cx, cx.platform.clock.monotonic(), diagnostics);
    }
}

Status start_update_cycle(ShellContext& cx, std::stop_token stop, std::ostream& diagnostics) {
    // The thread captures cx and diagnostics by reference, so both must outlive it; the stop token
    // is copied.
    auto started = cx.platform.threads.spawn("update-cycle", [&cx, stop, &diagnostics] {
        run_update_cycle(
            cx, [&stop] { return !stop.stop_requested(); }, diagnostics);
    });
    if (!started) return fail("the update cycle could not be started: " + started.error());
    return ok();
}

}  // namespace vt
