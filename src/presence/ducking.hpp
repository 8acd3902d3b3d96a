// Presence: audio ducking. While the page plays messages every other application on the
// default playback device is lowered to 30 % of its volume; the page's off request, a
// silence longer than the refresh window (the watchdog) and the exit put it back. The
// shell's own processes, its web engine's included, are never touched.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/worker_pool.hpp"
#include "platform/audio.hpp"
#include "platform/process_tree.hpp"
#include "platform/threads.hpp"
#include "platform/webview.hpp"
#include "state/ducking_record.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr float duck_factor = 0.3f;
// A session is restored only while its volume is still (within this) what the shell set.
inline constexpr float restore_tolerance = 0.01f;
// A ducking not asked for again within this is expired; exactly this long is still fresh.
inline constexpr std::chrono::seconds ducking_refresh_window{20};
inline constexpr std::chrono::seconds ducking_watchdog_period{5};
// The session's process and up to seven of its ancestors are compared with the shell.
inline constexpr int ancestry_comparisons = 8;

struct DuckingPorts {
    AudioSessions& audio;
    ProcessTree& processes;
    Clock& clock;
};

DuckingPorts ducking_ports(ShellContext& cx);

// One session as list_sessions reports it.
struct AudioSession {
    std::string instance_id;
    float volume = 0.0f;
    bool ours = false;  // played by this process or one of its descendants
};

// The default playback device opened for one operation, with the process tree as it was
// when it was opened.
struct OpenedAudio {
    std::unique_ptr<AudioEndpoint> endpoint;
    ProcessParents parents;
    ProcessId self = 0;
};

// Fails when the device cannot be opened; the operation then does nothing at all.
[[nodiscard]] Result<OpenedAudio> open_audio(const DuckingPorts& ports);

bool is_own_process(ProcessId pid, const ProcessParents& parents, ProcessId self);

// The sessions that have a process (never the system sounds), an identifier and a volume.
std::vector<AudioSession> list_sessions(const OpenedAudio& audio);

// Sets the (clamped) level on every session with that identifier; failures are ignored.
void set_session_volume(AudioEndpoint& endpoint, std::string_view instance_id, float level);

// An on request: lowers every other session not lowered yet and refreshes the request time.
void duck_others(DuckingRecord& record, const DuckingPorts& ports);

// Puts back what is still at the lowered volume and forgets the rest. Called with the
// ducking lock held and the device open.
void restore_ducked(DuckingState& state, const OpenedAudio& audio);

// An off request.
void end_ducking(DuckingRecord& record, const DuckingPorts& ports);

// Restores a ducking whose last request is more than the refresh window old, or any
// ducking when forced. Returns whether it restored.
bool expire_ducking(DuckingRecord& record, const DuckingPorts& ports, MonoTime now, bool force);

// One watchdog round.
bool ducking_watchdog_tick(DuckingRecord& record, const DuckingPorts& ports, MonoTime now);

// The "ducking-watchdog" thread's body: sleeps, then expires, for as long as keep_running
// says (in the shell: forever).
void run_ducking_watchdog(
    DuckingRecord& record, const DuckingPorts& ports, Threads& threads,
    const std::function<bool()>& keep_running = [] { return true; });

void apply_ducking_request(DuckingRecord& record, const DuckingPorts& ports, bool on);

// Queues a request and returns at once; a worker applies the requests one at a time in the
// order they were made.
void request_ducking(DuckingRecord& record, const DuckingPorts& ports, WorkerPool& workers,
                     bool on);

// The exit restore: drops the requests still waiting, restores unconditionally and keeps
// anything from being lowered again before the process ends.
void restore_ducking_at_exit(DuckingRecord& record, const DuckingPorts& ports);

// The duck_audio command's body.
[[nodiscard]] Status duck_audio(ShellContext& cx, WindowLabel caller, bool on);

}  // namespace vt
