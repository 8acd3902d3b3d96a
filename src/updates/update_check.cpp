/*
 * Runs one update check from start to end and schedules the checks that follow. run_update_check
 * fetches and checks the manifest for the ring in shared state, streams the installer into a
 * PartialInstaller while hashing it, and verifies the signature. It then applies the anti-rollback
 * floor and commits the staged file into the staged-update section. apply_check_outcome turns the
 * outcome into status text and a failure streak, and check_delay turns that streak into the next
 * wait. CheckTask chains check, wait and post so that only one check runs at a time; the wait runs
 * on a helper thread, or on the worker when no thread can start.
 */
#include "updates/update_check.hpp"

#include <algorithm>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <utility>

#include "app/page_events.hpp"
#include "updates/download.hpp"
#include "updates/manifest.hpp"
#include "updates/signed_floor.hpp"
#include "updates/staging.hpp"
#include "updates/update_events.hpp"

namespace vt {

namespace {

config::UpdateTarget staging_target(UpdateTarget target) {
    return target == UpdateTarget::staging ? config::UpdateTarget::staging
                                           : config::UpdateTarget::production;
}

// The last field is false in every outcome built in this file except the one returned after a
// successful commit.
CheckOutcome refused(RefusalCode code, std::optional<Version> version = std::nullopt) {
    return {CheckResult::refused, Refusal{code, std::move(version)}, false};
}

// The manifest's checks and its entry, or the outcome that ends the check there.
std::expected<ManifestEntry, CheckOutcome> fetch_manifest(ShellContext& cx,
                                                          const UpdateSource& source,
                                                          ReleaseRing ring, std::stop_token stop) {
    UpdateRequest request{manifest_url(source.target, ring, source.host),
                          update_user_agent(config::build_version()), manifest_timeout, stop};
    ManifestBody body = fetch_manifest_body(cx.platform.http, request);
    switch (body.outcome) {
        case ManifestFetch::body:
            break;
        case ManifestFetch::up_to_date:
            return std::unexpected(CheckOutcome{CheckResult::up_to_date, {}, false});
        case ManifestFetch::too_large:
            return std::unexpected(refused(RefusalCode::bad_manifest));
        case ManifestFetch::unreachable:
            return std::unexpected(CheckOutcome{CheckResult::unreachable, {}, false});
        case ManifestFetch::cancelled:
            return std::unexpected(CheckOutcome{CheckResult::cancelled, {}, false});
    }
    auto entry =
        check_manifest(body.text, source.target, ring, running_version(), source.keys, source.host);
    if (entry) return std::move(*entry);
    // A manifest that is not newer than the running version is no refusal: the check reports up to
    // date, so the failure streak resets.
    if (entry.error().code == RefusalCode::not_newer)
        return std::unexpected(CheckOutcome{CheckResult::up_to_date, {}, false});
    return std::unexpected(CheckOutcome{CheckResult::refused, entry.error(), false});
}

void store_staged(ShellContext& cx, StagedUpdate staged) {
    // Every timer and flag of any earlier staged update is reset, so the new one starts fresh with
    // no click or launch recorded.
    cx.state.staged_update.with([&](StagedUpdateSection& s) {
        s.staged = std::move(staged);
        s.state = InstallState::fresh;
        s.idle_timer_started = false;
        s.idle_timer_start_ms = 0;
        s.security_timer_started = false;
        s.security_timer_base_ms = 0;
        s.clicked = false;
        s.launch_attempted = false;
        s.not_installed = false;
    });
}

}  // namespace

std::uint64_t shell_monotonic_ms(MonoTime at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // A reading before the clock's epoch clamps to 0 instead of wrapping to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CheckOutcome run_update_check(ShellContext& cx, const UpdateSource& source, std::stop_token stop,
                              std::ostream& diagnostics) {
    // The ring is read once, so the manifest, the signature check and the floor all use the same
    // ring even if the setting changes during the check.
    const ReleaseRing ring = cx.state.ring.with([](RingSection& r) { return r.ring; });
    auto entry = fetch_manifest(cx, source, ring, stop);
    if (!entry) return entry.error();
    const Version& version = entry->version;

    // The installer streams into its version folder as it is hashed; when no partial file
    // can be made it is only hashed, so that it is still verified and the floor still rises.
    std::optional<PartialInstaller> partial;
    if (auto staging = staging_folder(cx.platform.paths)) {
        if (auto begun = PartialInstaller::begin(*staging, version, staging_target(source.target)))
            partial.emplace(std::move(*begun));
    }
    UpdateRequest request{entry->url.href(), update_user_agent(config::build_version()),
                          installer_timeout, stop};
    auto digest = download_installer(cx.platform.http, request, partial ? &*partial : nullptr);
    // Every exit that stages nothing goes through here, so the partial file and any folders begin
    // made are removed.
    auto give_up = [&](CheckOutcome outcome) {
        if (partial) partial->discard();
        return outcome;
    };
    if (!digest) {
        switch (digest.error()) {
            case DownloadFailure::too_large:
                return give_up(refused(RefusalCode::too_large, version));
            case DownloadFailure::unreachable:
                return give_up({CheckResult::unreachable, {}, false});
            case DownloadFailure::cancelled:
                return give_up({CheckResult::cancelled, {}, false});
        }
    }

    auto verified =
        verify_installer(*digest, entry->signature, version, source.target, ring, source.keys);
    if (!verified) return give_up(refused(verified.error(), version));
    // The floor is consulted only after the signature verifies, so a download that fails
    // verification never raises it.
    auto accepted =
        accept_above_floor(cx.platform.paths, source.target, ring, *verified, diagnostics);
    if (!accepted) return give_up(refused(accepted.error(), version));

    // By here the floor has already risen, so a download that could not be written still reports
    // verified, only with nothing staged.
    if (!partial || partial->failed()) return give_up({CheckResult::verified, {}, false});
    auto installer = partial->commit(entry->signature);
    // commit discards on each of its failure paths, so give_up is not needed; the result is still
    // verified, but nothing is staged.
    if (!installer) return {CheckResult::verified, {}, false};
    store_staged(cx, StagedUpdate{to_string(version), *installer, accepted->key_label,
                                  accepted->signed_timestamp, accepted->security,
                                  shell_monotonic_ms(cx.platform.clock.monotonic())});
    return {CheckResult::verified, {}, true};
}

void apply_check_outcome(ShellContext& cx, const CheckOutcome& outcome,
                         std::uint32_t& failed_in_a_row) {
    auto set_status = [&](std::string text) {
        cx.state.update_check.with(
            [&](UpdateCheckSection& section) { section.update_check = std::move(text); });
    };
    auto one_more_failure = [&] {
        // The streak saturates at UINT32_MAX instead of wrapping back to 0 and resetting the
        // backoff.
        if (failed_in_a_row != UINT32_MAX) ++failed_in_a_row;
    };
    switch (outcome.result) {
        case CheckResult::up_to_date:
            set_status("up-to-date");
            failed_in_a_row = 0;
            return;
        case CheckResult::verified:
            set_status("verified-not-installed");
            failed_in_a_row = 0;
            return;
        case CheckResult::unreachable:
            set_status("unreachable");
            one_more_failure();
            return;
        case CheckResult::refused: {
            // A refused outcome without a Refusal falls back to a default-constructed one.
            const Refusal refusal = outcome.refusal.value_or(Refusal{});
            const std::string code(to_string(refusal.code));
            set_status(code);
            one_more_failure();
            deliver_event(cx.platform.webview, WindowLabel::main, update_failed_script(code));
            std::optional<std::string> version;
            if (refusal.version) version = to_string(*refusal.version);
            record_event(cx, "check-refused", code,
                         version ? std::optional<std::string_view>(*version) : std::nullopt);
            return;
        }
        // A cancelled check changes neither the status nor the streak.
        case CheckResult::cancelled:
            return;
    }
}

// The shift stops at 5, so the base is at most 32 intervals and never above the cap. The draw,
// clamped to jitter_draw_max, scales that base by 1 + 0.1·(draw/1000 − 1). With three failures the
// base is 8 intervals unless the cap is lower; a draw of 1000 leaves it unchanged, and a draw of 0
// takes 10% off.
std::chrono::duration<double> check_delay(std::uint32_t failed_in_a_row, std::uint32_t r) {
    const std::uint32_t shift = std::min<std::uint32_t>(failed_in_a_row, 5);
    const std::int64_t base =
        std::min<std::int64_t>(check_interval.count() << shift, check_interval_cap.count());
    const double draw = static_cast<double>(std::min(r, jitter_draw_max));
    return std::chrono::duration<double>(static_cast<double>(base) *
                                         (1.0 + 0.1 * (draw / 1000.0 - 1.0)));
}

JitterDraw random_jitter() {
    struct Source {
        std::mutex mutex;
        std::mt19937 engine{std::random_device{}()};
        std::uniform_int_distribution<std::uint32_t> range{0, jitter_draw_max};
    };
    // The engine lives in a shared Source that the returned function captures, so every copy draws
    // from one sequence, and the mutex serialises draws made from different threads.
    auto source = std::make_shared<Source>();
    return [source] {
        std::lock_guard<std::mutex> held(source->mutex);
        return source->range(source->engine);
    };
}

namespace {

// The task's state between checks. Checks run one at a time: each is posted only after
// the wait that follows the previous one.
struct CheckTask : std::enable_shared_from_this<CheckTask> {
    CheckTask(ShellContext& shell, UpdateSource from, std::stop_token stopping, PostTask poster,
              JitterDraw draw, std::ostream& diagnostics_to)
        : cx(shell),
          source(from),
          stop(std::move(stopping)),
          post(std::move(poster)),
          jitter(std::move(draw)),
          diagnostics(diagnostics_to) {}

    void check() {
        if (stop.stop_requested()) return;
        CheckOutcome outcome = run_update_check(cx, source, stop, diagnostics);
        // A cancelled check or a stop ends the chain here, so no wait is scheduled and no further
        // check is posted.
        if (outcome.result == CheckResult::cancelled || stop.stop_requested()) return;
        apply_check_outcome(cx, outcome, failed_in_a_row);
        wait_then_check(check_delay(failed_in_a_row, jitter()));
    }

    // The helper thread only sleeps and hands the next check back to the task runtime, so
    // the schedule depends on no timer of the runtime and holds no worker while it waits.
    [[nodiscard]] Status spawn_wait(std::chrono::nanoseconds sleep) {
        // The thread keeps its own shared pointer, which keeps the task alive after
        // start_update_check_task's local pointer is gone.
        auto self = shared_from_this();
        return cx.platform.threads.spawn("update-check-wait", [self, sleep] {
            self->cx.platform.threads.sleep_for(sleep);
            self->post_check();
        });
    }

    void wait_then_check(std::chrono::duration<double> delay) {
        auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(delay);
        if (auto started = spawn_wait(sleep); !started) {
            // No helper thread: this worker waits instead, so that checks do not stop.
            diagnostics << "[updater] waiting for the next check on a worker: " << started.error()
                        << '\n';
            cx.platform.threads.sleep_for(sleep);
            post_check();
        }
    }

    void post_check() {
        // Checked again after the sleep, so a stop during the wait posts nothing.
        if (stop.stop_requested()) return;
        auto self = shared_from_this();
        (void)post([self] { self->check(); });
    }

    ShellContext& cx;
    UpdateSource source;
    std::stop_token stop;
    PostTask post;
    JitterDraw jitter;
    std::ostream& diagnostics;
    // Counts unreachable and refused checks in a row; check_delay reads it for backoff, and an
    // up-to-date or verified check resets it.
    std::uint32_t failed_in_a_row = 0;
};

}  // namespace

Status start_update_check_task(ShellContext& cx, UpdateSource source, std::stop_token stop,
                               PostTask post, JitterDraw jitter, std::ostream& diagnostics) {
    auto task = std::make_shared<CheckTask>(cx, source, std::move(stop), std::move(post),
                                            std::move(jitter), diagnostics);
    // The first check is handed over the same way as every later one, after no wait.
    if (auto started = task->spawn_wait(std::chrono::nanoseconds(0)); !started)
        return fail("the update check task could not be started: " + started.error());
    return ok();
}

}  // namespace vt
