/*
 * Lowers other applications' audio sessions on the default playback device and puts them back.
 * Requests are queued in the record and drained by one pool worker at a time, so on and off apply
 * in the order made. Each operation opens the device anew, then works on DuckingState under the
 * slot lock, so ducking, restoring, the watchdog's expiry and the exit restore never interleave.
 * The exited flag, set under that lock at exit, turns later on and off requests into no-ops.
 */
#include "presence/ducking.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vt {

DuckingPorts ducking_ports(ShellContext& cx) {
    return DuckingPorts{cx.platform.audio, cx.platform.processes, cx.platform.clock};
}

Result<OpenedAudio> open_audio(const DuckingPorts& ports) {
    auto endpoint = ports.audio.open_default_endpoint();
    if (!endpoint) return fail(endpoint.error());
    OpenedAudio opened;
    opened.endpoint = std::move(*endpoint);
    // Without a snapshot no session counts as ours but the shell's own process.
    opened.parents = ports.processes.snapshot().value_or(ProcessParents{});
    opened.self = ports.processes.current_process_id();
    return opened;
}

// Walks up the parent map at most ancestry_comparisons steps. For example, with self 100 and
// session process 300 whose parent is 200, whose parent is 100, the third comparison matches. It
// stops at an unknown parent, parent 0, or a process listed as its own parent, which would
// otherwise loop.
bool is_own_process(ProcessId pid, const ProcessParents& parents, ProcessId self) {
    ProcessId p = pid;
    for (int comparison = 0; comparison < ancestry_comparisons; ++comparison) {
        if (p == self) return true;
        auto parent = parents.find(p);
        if (parent == parents.end() || parent->second == 0 || parent->second == p) return false;
        p = parent->second;
    }
    return false;
}

std::vector<AudioSession> list_sessions(const OpenedAudio& audio) {
    std::vector<AudioSession> listed;
    for (const auto& entry : audio.endpoint->sessions()) {
        // The system sounds have no process; a session that cannot be told is left alone.
        if (!entry.process_id || *entry.process_id == 0) continue;
        if (!entry.instance_id) continue;
        if (!entry.volume_control) continue;
        // A session whose volume cannot be read counts as 0, which duck_others then skips.
        listed.push_back({*entry.instance_id, entry.master_volume.value_or(0.0f),
                          is_own_process(*entry.process_id, audio.parents, audio.self)});
    }
    return listed;
}

void set_session_volume(AudioEndpoint& endpoint, std::string_view instance_id, float level) {
    level = std::clamp(level, 0.0f, 1.0f);
    // The result is filtered again on the exact identifier and a nonzero process, the same rules
    // list_sessions applies, so the system sounds are never set.
    for (const auto& entry : endpoint.sessions_named(instance_id)) {
        if (!entry.process_id || *entry.process_id == 0) continue;
        if (entry.instance_id != instance_id) continue;
        (void)endpoint.set_master_volume(entry.handle, level);
    }
}

void duck_others(DuckingRecord& record, const DuckingPorts& ports) {
    auto audio = open_audio(ports);
    if (!audio) return;
    auto held = record.slot.lock();
    if (held->exited) return;
    if (!held->state) held->state.emplace();
    DuckingState& state = *held->state;
    // Every on request refreshes the time the watchdog measures, even when nothing new is lowered.
    state.last_request = ports.clock.monotonic();
    for (const auto& session : list_sessions(*audio)) {
        if (session.ours || session.volume <= 0.0f) continue;
        // A session that is already lowered is skipped. At 0.8, the first on sets 0.24 and records
        // {0.8, 0.24}. Without the skip, a second on would drop it to 0.072 and the restore would
        // give back only 0.24.
        if (state.ducked.contains(session.instance_id)) continue;
        const float ducked = session.volume * duck_factor;
        set_session_volume(*audio->endpoint, session.instance_id, ducked);
        // Remembered even when the volume could not be set: the restore then finds it
        // away from the lowered volume and leaves it be.
        state.ducked.emplace(session.instance_id, DuckedVolumes{session.volume, ducked});
    }
}

void restore_ducked(DuckingState& state, const OpenedAudio& audio) {
    state.last_request.reset();
    if (state.ducked.empty()) return;
    std::unordered_map<std::string, float> current;
    for (const auto& session : list_sessions(audio))
        current.emplace(session.instance_id, session.volume);
    for (const auto& [instance_id, volumes] : state.ducked) {
        auto now = current.find(instance_id);
        // Moved meanwhile by the user or its application: that volume is theirs to keep.
        // Gone: forgotten.
        if (now == current.end() || !(std::fabs(now->second - volumes.ducked) < restore_tolerance))
            continue;
        set_session_volume(*audio.endpoint, instance_id, volumes.prior);
    }
    // Every record is dropped, restored or not, so a later on starts from the volumes current
    // then.
    state.ducked.clear();
}

void end_ducking(DuckingRecord& record, const DuckingPorts& ports) {
    auto audio = open_audio(ports);
    if (!audio) return;
    auto held = record.slot.lock();
    if (held->exited) return;
    if (!held->state) held->state.emplace();
    restore_ducked(*held->state, *audio);
}

namespace {
bool expire_held(DuckingSlot& slot, const DuckingPorts& ports, MonoTime now, bool force) {
    if (!slot.state) return false;
    if (!force) {
        const auto& last = slot.state->last_request;
        // With no last request (never ducked, or already restored) nothing happens. A last request
        // at t=0 is expired at t=21 s but not at t=20 s.
        if (!last || now - *last <= ducking_refresh_window) return false;
    }
    auto audio = open_audio(ports);
    // When the device cannot be opened, the state is left as it was and the next round tries
    // again.
    if (!audio) return false;
    restore_ducked(*slot.state, *audio);
    return true;
}
}  // namespace

bool expire_ducking(DuckingRecord& record, const DuckingPorts& ports, MonoTime now, bool force) {
    auto held = record.slot.lock();
    return expire_held(*held, ports, now, force);
}

bool ducking_watchdog_tick(DuckingRecord& record, const DuckingPorts& ports, MonoTime now) {
    return expire_ducking(record, ports, now, false);
}

void run_ducking_watchdog(DuckingRecord& record, const DuckingPorts& ports, Threads& threads,
                          const std::function<bool()>& keep_running) {
    while (keep_running()) {
        // Sleeping comes before each tick, so a ducking is restored at the first tick after its
        // window ends, up to 5 s late.
        threads.sleep_for(ducking_watchdog_period);
        (void)ducking_watchdog_tick(record, ports, ports.clock.monotonic());
    }
}

void apply_ducking_request(DuckingRecord& record, const DuckingPorts& ports, bool on) {
    if (on) {
        duck_others(record, ports);
    } else {
        end_ducking(record, ports);
    }
}

void request_ducking(DuckingRecord& record, const DuckingPorts& ports, WorkerPool& workers,
                     bool on) {
    const bool start_worker = record.requests.with([on](DuckingRequests& requests) {
        requests.waiting.push_back(on);
        // Only the caller that finds no drain in progress starts a worker; the others just queue.
        if (requests.draining) return false;
        requests.draining = true;
        return true;
    });
    if (!start_worker) return;
    // One worker at a time drains the queue, so an off is never overtaken by an earlier on.
    auto drain = [&record, ports] {
        for (;;) {
            auto next = record.requests.with([](DuckingRequests& requests) -> std::optional<bool> {
                // The draining flag is cleared under the same lock that finds the queue empty. A
                // request queued at that moment is therefore either taken by this loop or sees
                // draining false and starts a new worker.
                if (requests.waiting.empty()) {
                    requests.draining = false;
                    return std::nullopt;
                }
                bool request = requests.waiting.front();
                requests.waiting.pop_front();
                return request;
            });
            if (!next) return;
            apply_ducking_request(record, ports, *next);
        }
    };
    if (!workers.post(std::move(drain))) {
        // The task runtime is stopping with the process.
        record.requests.with([](DuckingRequests& requests) {
            // Clearing draining keeps a later request from waiting on a drain that never starts.
            requests.waiting.clear();
            requests.draining = false;
        });
    }
}

void restore_ducking_at_exit(DuckingRecord& record, const DuckingPorts& ports) {
    // Queued requests are dropped before the flag is set, so no worker picks up another on
    // afterwards.
    record.requests.with([](DuckingRequests& requests) { requests.waiting.clear(); });
    auto held = record.slot.lock();
    // A request a worker has already taken waits for this lock; it must not lower again.
    held->exited = true;
    (void)expire_held(*held, ports, ports.clock.monotonic(), true);
}

Status duck_audio(ShellContext& cx, WindowLabel caller, bool on) {
    if (caller != WindowLabel::main) return fail("only the main window plays messages");
    request_ducking(cx.records.ducking, ducking_ports(cx), cx.tasks, on);
    return ok();
}

}  // namespace vt
