// State: the update sections (release ring, last check, previous version, the staged
// update with the page's last activity report, and the events queue). Lock order when
// held together: update check, previous version, staged update, update events.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace vt {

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
    // The launch was refused because this copy is not installed: the update stays staged,
    // for the user to install by hand, and this copy does not try it again.
    bool not_installed = false;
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

// What start-up found out about the last installation ("installed", "install-failed" or
// "install-unknown", with the version it tried to install when the record named one),
// waiting to become the update event whose kind and class are the outcome.
struct InstallAttemptReport {
    std::string outcome;
    std::optional<std::string> version;

    friend bool operator==(const InstallAttemptReport&, const InstallAttemptReport&) = default;
};

struct UpdateEventsSection {
    std::deque<UpdateEvent> events;  // at most 16, oldest first
    std::uint64_t last_id = 0;
    std::optional<InstallAttemptReport> install_attempt;  // set once at start-up
};

}  // namespace vt
