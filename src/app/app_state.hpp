// App: the one shared record. Each section is its own struct behind its own mutex
// (Guarded), so no field is reached without its lock. Lock order where two are held at
// once: hotkeys before talk timing; the four update sections as update check, previous
// version, staged update, update events. The tray section is never held with another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "tray/tray_status.hpp"

namespace vt {

inline constexpr std::string_view default_talk_shortcut = "Ctrl+Alt+Space";
inline constexpr std::string_view default_pause_shortcut = "Ctrl+Alt+F10";

// --- tray ---
struct TraySection {
    DisplayedStatus status = DisplayedStatus::checking;  // never recording (5)
    std::optional<MonoTime> countdown_start;
    std::uint8_t seconds_left = 5;
    std::uint32_t unread = 0;
    bool recording = false;
};

// --- talk keys ---
struct TalkTimingSection {
    std::optional<MonoTime> talk_start;  // a talk is in progress exactly while set
    bool toggle = false;                 // false: hold mode
};

struct HotkeysSection {
    std::string talk{default_talk_shortcut};
    std::string pause{default_pause_shortcut};
    std::vector<std::string> taken;  // texts not in effect since start-up
};

struct ShortcutChangeLog {
    std::deque<MonoTime> changes;  // oldest first, for the rate limit
};

// What a shortcut capture ends with: a shortcut text, the user's Escape, or a refusal
// message for the user.
struct CaptureOutcome {
    enum class Kind : std::uint8_t { shortcut, cancel, refused };
    Kind kind = Kind::cancel;
    std::string text;
    bool operator==(const CaptureOutcome&) const = default;
};

// One capture's channel: producers send at most one outcome, one waiter receives it.
class CaptureChannel {
public:
    // Keeps only the first outcome; false when one was sent already or the channel closed.
    bool send(CaptureOutcome outcome) {
        {
            std::lock_guard<std::mutex> held(mutex_);
            if (outcome_ || closed_) return false;
            outcome_ = std::move(outcome);
        }
        arrived_.notify_all();
        return true;
    }
    // The sending end went away: a waiter stops waiting, with the outcome if one came.
    void close() {
        {
            std::lock_guard<std::mutex> held(mutex_);
            closed_ = true;
        }
        arrived_.notify_all();
    }
    // The outcome, or none when the deadline passed or the channel closed without one.
    std::optional<CaptureOutcome> wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> held(mutex_);
        arrived_.wait_until(held, deadline, [this] { return outcome_.has_value() || closed_; });
        return outcome_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<CaptureOutcome> outcome_;
    bool closed_ = false;
};

// --- toasts ---
struct ToastSection {
    std::int32_t last_toast_id = 0;
    std::map<std::int32_t, std::string> index;  // toast id -> lower-case message id
};

// --- updates ---
enum class ReleaseRing : std::uint8_t { alpha = 0, beta = 1, stable = 2 };

constexpr std::string_view to_string(ReleaseRing ring) {
    switch (ring) {
        case ReleaseRing::alpha:
            return "alpha";
        case ReleaseRing::beta:
            return "beta";
        case ReleaseRing::stable:
            return "stable";
    }
    return "stable";
}

struct RingSection {
    ReleaseRing ring = ReleaseRing::stable;
    std::uint64_t learnt_at = 0;  // seconds since the epoch; 0 = not known
};

struct UpdateCheckSection {
    std::optional<std::string> update_check;  // null until the first check ends
};

struct PreviousVersionSection {
    std::optional<std::string> previous_version;
};

struct StagedUpdate {
    std::string version;
    std::filesystem::path installer_path;
    std::string key_label;
    std::uint64_t signed_timestamp = 0;
    bool security = false;
    std::uint64_t staged_at_ms = 0;  // shell monotonic milliseconds
};

enum class InstallState : std::uint8_t {
    none = 0,
    ready = 1,
    security_countdown = 2,
    installing = 3,
    fresh = 4,  // just staged: its first evaluation always counts as a change
};

struct ActivityReport {
    bool playing = false;
    bool receiving_live = false;
    bool qx_call = false;
    bool teams_call = false;
    bool desk_phone_call = false;
    bool meeting = false;
    bool presenting = false;
    bool mic_in_use = false;
    MonoTime arrived{};
};

struct StagedUpdateSection {
    std::optional<StagedUpdate> staged;
    InstallState state = InstallState::none;
    std::uint8_t hold = 0;  // hold reason in ready, trigger in installing
    std::uint64_t secs_left = 0;
    bool idle_timer_started = false;
    std::uint64_t idle_timer_start_ms = 0;
    bool security_timer_started = false;
    std::uint64_t security_timer_base_ms = 0;
    bool clicked = false;
    bool launch_attempted = false;
    std::optional<ActivityReport> activity;
};

struct UpdateEvent {
    std::uint64_t id = 0;
    std::string kind;
    std::string event_class;
    std::optional<std::string> version;
    std::string app_version;
    std::string ring;
    std::string target;
    std::uint64_t at = 0;
};

struct UpdateEventsSection {
    std::deque<UpdateEvent> events;  // at most 16, oldest first
    std::uint64_t last_id = 0;
};

struct AppState {
    Guarded<TraySection> tray;
    Guarded<TalkTimingSection> talk;
    Guarded<HotkeysSection> hotkeys;
    Guarded<ShortcutChangeLog> shortcut_changes;
    Guarded<ToastSection> toasts;
    Guarded<RingSection> ring;
    Guarded<UpdateCheckSection> update_check;
    Guarded<PreviousVersionSection> previous_version;
    Guarded<StagedUpdateSection> staged_update;
    Guarded<UpdateEventsSection> update_events;
};

// ---- process-wide records outside AppState ----

enum class LockWatchStatus : std::uint8_t { starting = 0, running = 1, retrying = 2, stopped = 3 };

// Native window handles are opaque words published once; 0 means none.
using NativeHandle = std::uintptr_t;

enum class HeadsSetting : std::uint8_t { unset, off, on };
enum class HeadsShown : std::uint8_t { unknown, hidden, shown };

struct Frame {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Frame&) const = default;
};

struct HeadsRecord {
    std::optional<Frame> frame;
    bool reload_pending = false;
    std::uint64_t load_count_at_reload = 0;
    std::chrono::milliseconds reload_backoff{5000};
    std::optional<MonoTime> next_reload_at;
    bool main_left_app = true;
    std::optional<std::filesystem::path> settings_path;
    bool main_in_front_raw = false;
    bool main_in_front_settled = false;
    std::optional<MonoTime> raw_since;
    NativeHandle previous_foreground = 0;
    bool available = false;
    bool focused = false;
    HeadsSetting setting = HeadsSetting::unset;
    HeadsShown shown = HeadsShown::unknown;
};

// A side-button press or release the hook hands to the side-button event thread.
enum class SideButtonKind : std::uint8_t { capture, talk };
struct SideButtonEvent {
    bool down = false;
    std::uint8_t button = 0;  // 1 or 2
    SideButtonKind kind = SideButtonKind::talk;
    bool operator==(const SideButtonEvent&) const = default;
};

// Unbounded, many senders and one receiver. Sending never takes a lock and never waits:
// the mouse hook sends from the desktop's input path, where a slow hook is dropped.
class SideButtonChannel {
public:
    SideButtonChannel() : head_(new Node), tail_(head_.load()) {}
    ~SideButtonChannel() {
        while (tail_ != nullptr) {
            Node* next = tail_->next.load(std::memory_order_relaxed);
            delete tail_;
            tail_ = next;
        }
    }
    SideButtonChannel(const SideButtonChannel&) = delete;
    SideButtonChannel& operator=(const SideButtonChannel&) = delete;

    void send(const SideButtonEvent& event) {
        auto* node = new Node;
        node->value = event;
        Node* previous = head_.exchange(node, std::memory_order_acq_rel);
        previous->next.store(node, std::memory_order_release);
        signal_.fetch_add(1, std::memory_order_release);
        signal_.notify_one();
    }
    // The receiver's side (one thread only): the next event without waiting, if any.
    std::optional<SideButtonEvent> try_receive() {
        Node* next = tail_->next.load(std::memory_order_acquire);
        if (next == nullptr) return std::nullopt;
        delete tail_;
        tail_ = next;
        return next->value;
    }
    // Waits for the next event; none once the channel is closed and drained.
    std::optional<SideButtonEvent> receive() {
        for (;;) {
            // Read the signal before looking, so a send after the look always wakes us.
            auto seen = signal_.load(std::memory_order_acquire);
            if (auto event = try_receive()) return event;
            if (closed_.load(std::memory_order_acquire)) return std::nullopt;
            signal_.wait(seen, std::memory_order_acquire);
        }
    }
    void close() {
        closed_.store(true, std::memory_order_release);
        signal_.fetch_add(1, std::memory_order_release);
        signal_.notify_all();
    }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        SideButtonEvent value;
    };
    std::atomic<Node*> head_;  // the newest node; senders append after it
    Node* tail_;               // the node before the oldest unread one; receiver only
    std::atomic<std::uint32_t> signal_{0};
    std::atomic<bool> closed_{false};
};

struct HookThreadRecord {
    std::uint64_t thread_id = 0;  // the running hook thread; 0 when none runs
};

// The offline probe's wake-up: the page-load handler sets the flag, the probe waits on it.
struct RetrySignal {
    std::mutex mutex;
    std::condition_variable wake;
    bool retry_now = false;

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

    RetrySignal offline_retry;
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
