// State: the process-wide records outside AppState: native handle slots, the lock-watch
// status, the chat heads record, the side-button values and queue, the capture slot, the
// offline probe's wake-up and the locks that keep multi-step changes whole.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/guarded.hpp"
#include "state/ducking_record.hpp"
#include "state/heads_record.hpp"
#include "state/keys_sections.hpp"
#include "state/shown_toasts.hpp"

namespace vt {

enum class LockWatchStatus : std::uint8_t { starting = 0, running = 1, retrying = 2, stopped = 3 };

// The offline probe's wake-up: the page-load handler sets the flag, the probe waits on it.
struct RetrySignal {
    std::mutex mutex;
    std::condition_variable wake;
    bool retry_now = false;
    // A probe thread is running; once it has ended, the next built-in page starts another.
    bool probing = false;
    // The built-in page was put up because a load of the web application failed: the probe
    // it starts counts that as its first failed attempt and waits before it tries.
    bool after_failed_load = false;

    void raise() {
        {
            std::lock_guard<std::mutex> held(mutex);
            retry_now = true;
        }
        wake.notify_all();
    }
};

struct ProcessRecords {
    std::atomic<NativeHandle> main_handle_for_hook{0};
    std::atomic<NativeHandle> main_handle_for_heads{0};
    std::atomic<LockWatchStatus> lock_watch{LockWatchStatus::starting};

    Guarded<HeadsRecord> heads;
    std::atomic<NativeHandle> heads_handle{0};
    std::atomic<double> display_scale{0.0};
    std::atomic<std::uint64_t> heads_load_count{0};
    // One save of heads.json at a time.
    std::mutex heads_save;

    // Side-button talk key: 0 none, 1 X button 1, 2 X button 2.
    std::atomic<std::uint8_t> side_button{0};
    std::atomic<bool> side_button_capture{false};
    Guarded<HookThreadRecord> hook_thread;
    SideButtonChannel side_button_events;

    // The sending end of the waiting capture; empty while no capture waits.
    Guarded<std::shared_ptr<CaptureChannel>> capture_slot;

    // Changing a shortcut touches the registrations and the section in several steps;
    // two changes at once would leave a registration the section does not name.
    std::mutex shortcut_apply;
    // One save of hotkeys.json at a time, each writing the state as it is when it runs.
    std::mutex hotkeys_save;
    // The desktop's answers to the shortcut registrations, and a wake-up for a change that
    // waits for one.
    std::mutex binding_mutex;
    std::condition_variable binding_answered;
    BindingWatch binding_watch;  // under binding_mutex

    RetrySignal offline_retry;

    Guarded<ShownToastList> shown_toasts;
    DuckingRecord ducking;
};

// The per-window part of the heads record, cleared whenever the overlay window goes away.
inline void reset_heads_window_state(ProcessRecords& records) {
    records.heads_handle.store(0);
    records.display_scale.store(0.0);
    records.heads.with([](HeadsRecord& h) {
        h.shown = HeadsShown::unknown;
        h.focused = false;
        h.previous_foreground = 0;
        h.frame.reset();
    });
}

}  // namespace vt
