// State: the audio-ducking record — the volumes this shell lowered and when the page last
// asked for it, plus the page's requests waiting to be applied in the order it made them.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/guarded.hpp"

namespace vt {

struct DuckedVolumes {
    float prior = 0.0f;   // the session's volume before the shell lowered it
    float ducked = 0.0f;  // what the shell set it to
};

struct DuckingState {
    std::map<std::string, DuckedVolumes> ducked;  // by session instance identifier
    std::optional<MonoTime> last_request;         // absent after a restore
};

// What the ducking lock guards.
struct DuckingSlot {
    // Absent until the first request that could open the playback device.
    std::optional<DuckingState> state;
    // The exit restore has run: nothing is lowered again before the process ends.
    bool exited = false;
};

struct DuckingRequests {
    std::deque<bool> waiting;  // on = true, off = false, oldest first
    bool draining = false;     // a worker is applying them
};

struct DuckingRecord {
    // The ducking lock: held across the audio calls of one operation, so requests, the
    // watchdog's expiry and the exit restore never interleave.
    Guarded<DuckingSlot> slot;
    Guarded<DuckingRequests> requests;
};

}  // namespace vt
