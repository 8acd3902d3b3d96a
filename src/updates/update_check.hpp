// Updates: the update check task. One check fetches the ring's manifest, downloads the
// installer past the hasher into the staging folder, verifies it against the floor and
// stages it; the outcome becomes the update-check status, and a refusal also reaches the
// page and the events queue. Checks repeat every six hours, doubling after each failure up
// to 48 hours, with ±10 % jitter so that clients do not call the host in step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "config/settings.hpp"
#include "core/result.hpp"
#include "state/shell_context.hpp"
#include "updates/refusal.hpp"
#include "updates/update_channel.hpp"
#include "updates/verify_installer.hpp"

namespace vt {

// Where updates come from and who may sign them; the build's own by default.
struct UpdateSource {
    UpdateTarget target = build_update_target();
    std::string_view host = config::update_host;
    std::span<const UpdateKey> keys = built_in_update_keys();
};

enum class CheckResult : std::uint8_t {
    up_to_date,   // 204, or nothing newer than this build
    verified,     // verified, staged or not
    unreachable,  // no answer, a bad status, a broken transfer
    refused,      // a refusal code, with the manifest version once it was read
    cancelled,    // the shell is stopping: nothing is reported
};

struct CheckOutcome {
    CheckResult result = CheckResult::unreachable;
    std::optional<Refusal> refusal;  // for refused
    bool staged = false;             // for verified: a new staged update is in its section
};

// The shell's monotonic clock in milliseconds, as the staged record and the update cycle's
// timers count it.
std::uint64_t shell_monotonic_ms(MonoTime at);

// One check, for the ring in effect when it starts. A verified installer that could be
// written to the staging folder becomes the staged update (resetting the install state
// for it); one that could not is still verified, and the floor rises either way.
CheckOutcome run_update_check(ShellContext& cx, const UpdateSource& source, std::stop_token stop,
                              std::ostream& diagnostics);

// The outcome into the update-check status and the count of failed checks in a row; a
// refusal also sends 'qx:update-failed' and records a "check-refused" event.
void apply_check_outcome(ShellContext& cx, const CheckOutcome& outcome,
                         std::uint32_t& failed_in_a_row);

inline constexpr std::chrono::seconds check_interval{21600};
inline constexpr std::chrono::seconds check_interval_cap{172800};
inline constexpr std::uint32_t jitter_draw_max = 2000;

// The wait before the next check after `failed_in_a_row` failures, with r in 0 to 2000
// placing it within ±10 % of the base.
std::chrono::duration<double> check_delay(std::uint32_t failed_in_a_row, std::uint32_t r);

// Runs a piece of work on the task runtime; false when the runtime no longer takes work.
using PostTask = std::function<bool(std::function<void()>)>;
// Draws the jitter's r in 0 to 2000.
using JitterDraw = std::function<std::uint32_t()>;

// A per-process random r for the jitter.
JitterDraw random_jitter();

// Starts the task: a short-lived helper thread posts the first check at once; after each
// check another sleeps for the delay and posts the next. A stop request cancels a transfer
// in progress and starts no further check.
[[nodiscard]] Status start_update_check_task(ShellContext& cx, UpdateSource source,
                                             std::stop_token stop, PostTask post, JitterDraw jitter,
                                             std::ostream& diagnostics);

}  // namespace vt
