/*
 * Holds the start-up steps in a fixed array indexed by step number and runs them in order.
 * standard_startup fills each slot with a function that starts a thread, creates the main window
 * or loads stored records. A failure to create the main window or start a thread becomes an error
 * that ends start-up. Later steps and threads read what earlier steps leave in the context, such
 * as the published window handles, exit hooks and status values, so the numbering also sets their
 * order. Each spawned thread captures the context by reference, so it must outlive them all.
 */
#include "shell/startup.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <stop_token>
#include <utility>

#include "app/lifecycle.hpp"
#include "app/offline_probe.hpp"
#include "app/talk.hpp"
#include "app/windows.hpp"
#include "heads/heads_visibility.hpp"
#include "heads/heads_window.hpp"
#include "keys/capture.hpp"
#include "keys/hotkeys.hpp"
#include "keys/side_buttons.hpp"
#include "presence/ducking.hpp"
#include "presence/message_toasts.hpp"
#include "presence/session_watch.hpp"
#include "tray/tray_state.hpp"
#include "updates/install_records.hpp"
#include "updates/release_ring.hpp"
#include "updates/update_channel.hpp"
#include "updates/update_check.hpp"
#include "updates/update_cycle.hpp"
#include "updates/update_events.hpp"

namespace vt {

namespace {
// Maps step 1 to index 0; the step must be one of the enum's values.
std::size_t slot(StartupStep step) {
    return static_cast<std::size_t>(step) - 1;
}
}  // namespace

void StartupSequence::set(StartupStep step, Step run) {
    steps_[slot(step)] = std::move(run);
}

bool StartupSequence::has(StartupStep step) const {
    // An empty function marks an absent step.
    return bool(steps_[slot(step)]);
}

const StartupSequence::Step& StartupSequence::get(StartupStep step) const {
    return steps_[slot(step)];
}

Status StartupSequence::run(ShellContext& cx, std::vector<int>* ran) const {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        if (!steps_[i]) continue;
        // The number is recorded before the step runs, so a failing step is included in `ran`.
        if (ran) ran->push_back(static_cast<int>(i) + 1);
        // The first error is returned at once, and later steps do not run.
        if (auto done = steps_[i](cx); !done) return done;
    }
    return ok();
}

// Sleeps before each tick, so the first check comes one period after the thread starts.
void run_talk_watchdog(ShellContext& cx, const std::function<bool()>& keep_running) {
    while (keep_running()) {
        cx.platform.threads.sleep_for(talk_watchdog_period);
        (void)talk_watchdog_tick(cx, cx.platform.clock.monotonic());
    }
}

StartupSequence standard_startup() {
    StartupSequence seq;
    seq.set(StartupStep::ducking_watchdog, [](ShellContext& cx) -> Status {
        auto started = cx.platform.threads.spawn("ducking-watchdog", [&cx] {
            run_ducking_watchdog(cx.records.ducking, ducking_ports(cx), cx.platform.threads);
        });
        if (!started) return fail("the ducking watchdog could not be started: " + started.error());
        return ok();
    });
    // The shared record already exists when the sequence runs: it is part of the context.
    seq.set(StartupStep::look_up_state, [](ShellContext&) { return ok(); });
    seq.set(StartupStep::main_window, [](ShellContext& cx) -> Status {
        WebviewHandlers handlers = main_window_handlers(cx);
        // Key events from the main window go to key capture.
        handlers.key_event = [&cx](KeyEventKind kind, std::uint32_t virtual_key,
                                   const HeldModifiers& held) {
            return on_capture_key(cx, kind, virtual_key, held);
        };
        // The autostarted flag picks the window spec, which decides whether the window starts
        // hidden.
        auto created = cx.platform.webview.create_window(main_window_spec(cx.autostarted),
                                                         std::move(handlers));
        if (!created) return fail("the main window could not be created: " + created.error());
        return ok();
    });
    seq.set(StartupStep::publish_hook_handle, [](ShellContext& cx) {
        // Reads the handle of the window created in step 3, so this step must come after it.
        cx.records.main_handle_for_hook.store(cx.platform.webview.native_handle(WindowLabel::main));
        return ok();
    });
    seq.set(StartupStep::side_button_thread, [](ShellContext& cx) -> Status {
        // The channel exists with the process records; this thread owns its receiving end.
        auto started =
            cx.platform.threads.spawn("side-button-events", [&cx] { run_side_button_events(cx); });
        if (!started)
            return fail("the side-button event thread could not be started: " + started.error());
        return ok();
    });
    seq.set(StartupStep::publish_heads_handle, [](ShellContext& cx) {
        // Like step 4, this depends on the main window created in step 3.
        cx.records.main_handle_for_heads.store(
            cx.platform.webview.native_handle(WindowLabel::main));
        return ok();
    });
    seq.set(StartupStep::heads_setup, [](ShellContext& cx) {
        // The overlay is optional: a creation failure is written down and start-up goes on.
        heads_setup(cx, std::cerr);
        return ok();
    });
    seq.set(StartupStep::heads_visibility, [](ShellContext& cx) -> Status {
        auto started =
            cx.platform.threads.spawn("heads-visibility", [&cx] { run_heads_visibility(cx); });
        if (!started)
            return fail("the chat heads visibility thread could not be started: " +
                        started.error());
        return ok();
    });
    seq.set(StartupStep::tray_icon, [](ShellContext& cx) -> Status {
        // Without an icon the shell still runs: refresh_tray skips a missing icon and a
        // second launch still shows the window.
        (void)create_tray_icon(cx);
        // Notification taps are listened for even when the tray icon could not be created.
        listen_to_notification_actions(cx);
        // A window started hidden must come up after all when no tray shows the icon.
        if (cx.autostarted) {
            auto started =
                cx.platform.threads.spawn("tray-host-check", [&cx] { run_tray_host_check(cx); });
            if (!started)
                return fail("the tray host check could not be started: " + started.error());
        }
        return ok();
    });
    seq.set(StartupStep::release_ring, [](ShellContext& cx) {
        // Failures here are not reported to the sequence.
        load_ring(cx);
        return ok();
    });
    seq.set(StartupStep::install_records, [](ShellContext& cx) {
        load_install_records(cx, running_version(), std::cerr);
        // The install records are loaded first, and the attempt event is recorded from them.
        record_install_attempt_event(cx);
        return ok();
    });
    seq.set(StartupStep::hotkeys, [](ShellContext& cx) {
        read_hotkeys_file(cx);
        // The hotkeys file is read before the hotkeys are registered, so registration uses its
        // contents.
        register_hotkeys_at_startup(cx);
        return ok();
    });
    seq.set(StartupStep::session_watch, [](ShellContext& cx) -> Status {
        // The starting status is stored before the thread exists, so readers never see an earlier
        // value while it starts.
        cx.records.lock_watch.store(LockWatchStatus::starting);
        auto started =
            cx.platform.threads.spawn("session-watch", [&cx] { run_session_watch(cx, std::cerr); });
        if (!started) return fail("the session watch could not be started: " + started.error());
        return ok();
    });
    seq.set(StartupStep::talk_watchdog, [](ShellContext& cx) -> Status {
        auto started = cx.platform.threads.spawn("talk-watchdog", [&cx] { run_talk_watchdog(cx); });
        if (!started) return fail("the talk watchdog could not be started: " + started.error());
        return ok();
    });
    seq.set(StartupStep::offline_probe, [](ShellContext& cx) -> Status {
        // Kept for later: a built-in page shown after the probe has ended starts it again.
        cx.hooks.start_offline_probe = [&cx] {
            // A failed restart is only written to standard error and does not count as a start-up
            // error.
            if (auto again = start_offline_probe(cx, [&cx] { refresh_tray(cx); }); !again)
                std::cerr << "[offline] probe not started again: " << again.error() << '\n';
        };
        auto started = start_offline_probe(cx, [&cx] { refresh_tray(cx); });
        if (!started) return fail("the offline probe could not be started: " + started.error());
        return ok();
    });
    seq.set(StartupStep::update_check, [](ShellContext& cx) -> Status {
        // Both run until the process ends; at exit the stop cancels a download in progress
        // and starts nothing new.
        std::stop_source stop;
        // The copy in the exit hook shares its stop state with both tokens handed out below, so a
        // single request_stop reaches the check task and the cycle.
        cx.hooks.on_exit.push_back([stop]() mutable { stop.request_stop(); });
        // Work from the update check is posted to the shared worker pool.
        auto post = [&cx](std::function<void()> task) { return cx.tasks.post(std::move(task)); };
        if (auto started = start_update_check_task(cx, UpdateSource{}, stop.get_token(), post,
                                                   random_jitter(), std::cerr);
            !started)
            return started;
        return start_update_cycle(cx, stop.get_token(), std::cerr);
    });
    seq.set(StartupStep::final_tray_refresh, [](ShellContext& cx) {
        // Runs last, so the tray shows the state left by all earlier steps.
        refresh_tray(cx);
        return ok();
    });
    return seq;
}

}  // namespace vt
