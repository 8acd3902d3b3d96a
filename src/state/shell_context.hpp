// State: what every command body and background thread is handed — the ports, the shared
// record, the process-wide records and the task runtime.
#pragma once

#include <functional>
#include <vector>

#include "core/worker_pool.hpp"
#include "platform/platform.hpp"
#include "state/app_state.hpp"
#include "state/process_records.hpp"

namespace vt {

// Actions that later-built parts plug in; empty until they do.
struct ShellHooks {
    std::function<void()> install_staged_update;  // the tray's "update" entry
    // Starts the offline probe unless it runs, with the tray refresh it was started with.
    std::function<void()> start_offline_probe;
    std::vector<std::function<void()>> on_exit;  // run when the event loop ends
};

struct ShellContext {
    Platform platform;
    AppState state;
    ProcessRecords records;
    WorkerPool& tasks;
    bool autostarted = false;
    ShellHooks hooks;
    // A development build's switch: run the chat heads overlay even where the desktop
    // cannot keep it out of screen sharing (the capture-exclusion check counts as passed).
    bool overlay_without_capture_exclusion = false;
};

}  // namespace vt
