// Updates: the update cycle, which decides every five seconds whether the staged update is
// installed now. A security update counts down sixty seconds and then installs unless the
// user is transmitting; any other update waits for a click or for two minutes in which the
// page's activity reports show the user free (not transmitting, on a call, in a meeting,
// using the microphone, listening live or playing messages). Installing means one launch
// of the installer per staged update; a refused launch drops the update and says why,
// except in a copy that is not installed, which keeps it staged and leaves it be.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/result.hpp"
#include "core/semver.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::chrono::seconds update_cycle_period{5};
inline constexpr std::uint64_t security_countdown_ms = 60000;
inline constexpr std::chrono::milliseconds activity_report_staleness{150000};
inline constexpr std::uint64_t idle_install_after_ms = 120000;

// Why a ready update waits, in the order the rules are tried.
enum class HoldReason : std::uint8_t {
    transmitting = 0,
    on_call = 1,
    meeting = 2,
    mic_in_use = 3,
    receiving_live = 4,
    playing = 5,
    activity_unknown = 6,
    not_idle_long_enough = 7,
};
std::string_view to_string(HoldReason reason);

enum class InstallTrigger : std::uint8_t { idle = 0, clicked = 1, security = 2 };

// What one evaluation of the staged-update section decided.
struct StagedEvaluation {
    InstallState state = InstallState::none;
    bool changed = false;
    // The staged update to launch: taken once per staged update.
    std::optional<StagedUpdate> launch;
};

// The evaluation under the staged-update section's lock: the rules in their order, the
// timers, and the new state, hold and seconds left stored.
StagedEvaluation evaluate_staged_update(StagedUpdateSection& section, const Version& running,
                                        bool busy, MonoTime now);

// Whether the user is transmitting: the page's recorder runs or a talk is in progress.
bool user_is_transmitting(ShellContext& cx);

// One round of the update cycle at `now`: the evaluation, the page event and tray refresh
// when the state changed, and the launch when the evaluation took one.
void update_cycle_round(ShellContext& cx, MonoTime now, std::ostream& diagnostics);

// Starts the installer for `staged`. Launched: the shell exits with status 0. Refused:
// the staged update is dropped (kept, marked not installed, for "not-installed"), and the
// reason becomes the update-check status, 'qx:update-failed' and an "install-refused" event.
void launch_staged_update(ShellContext& cx, const StagedUpdate& staged, std::ostream& diagnostics);

// The page's (or the tray's) request to install the staged update now. False when nothing
// is staged or the staged update is a security update, whose countdown nobody hurries.
bool request_install(ShellContext& cx);

// The update cycle thread's body: sleeps five seconds, then runs a round, for as long as
// keep_running says.
void run_update_cycle(ShellContext& cx, const std::function<bool()>& keep_running,
                      std::ostream& diagnostics);

// Starts the update cycle thread; it ends once `stop` is requested.
[[nodiscard]] Status start_update_cycle(ShellContext& cx, std::stop_token stop,
                                        std::ostream& diagnostics);

}  // namespace vt
