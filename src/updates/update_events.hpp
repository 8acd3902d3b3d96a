// Updates: the queue of update events the page reads through get_app_info and clears with
// ack_update_events — refused checks and installations, and what start-up found out about
// the last installation. It lives in memory only, holds at most sixteen events, and never
// holds the same event twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::size_t update_events_cap = 16;
inline constexpr std::size_t event_version_cap = 64;

// "check-refused", "install-refused", "installed", "install-failed", "install-unknown".
bool is_update_event_kind(std::string_view kind);
// One or more of a to z, 0 to 9 and "-".
bool is_update_event_class(std::string_view event_class);

// Queues an event stamped with this build's version, the ring and target in effect and the
// wall clock, then tells the page that events are pending. An event that fails the checks
// (kind, class, a version that is not a semantic version of at most 64 bytes) or that
// repeats one still queued is dropped without a word to the page.
void record_event(ShellContext& cx, std::string_view kind, std::string_view event_class,
                  std::optional<std::string_view> version);

// Start-up: the outcome of the last installation becomes an event whose kind and class are
// the outcome.
void record_install_attempt_event(ShellContext& cx);

// Removes every queued event whose id is at most `upto`.
void ack_update_events(ShellContext& cx, std::uint64_t upto);

}  // namespace vt
