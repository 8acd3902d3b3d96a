// Updates: the records that tell, at the next start, whether an installation took effect.
// install-attempt.json is written just before an installer starts and consumed once at
// start-up; last-version.txt holds the version that ran last, which yields the previous
// version after an upgrade and confirms an installation.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/semver.hpp"
#include "platform/paths.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::string_view attempt_file_name = "install-attempt.json";
inline constexpr std::string_view attempt_partial_name = "install-attempt.part";
inline constexpr std::string_view last_version_file_name = "last-version.txt";
// The staging folder in the local data folder; its content is of no use once an
// attempt has been judged installed or failed.
inline constexpr std::string_view staging_folder_name = "updates";

struct Attempt {
    std::string from;    // the running version when the installer was started
    std::string to;      // the version being installed
    std::string ring;    // the ring in effect at install time
    std::string target;  // "production" or "staging"
    bool security = false;
    std::int64_t at = 0;  // seconds since 1970-01-01 UTC

    friend bool operator==(const Attempt&, const Attempt&) = default;
};

// {"from":…,"to":…,"ring":…,"target":…,"security":…,"at":…}: compact, in that order.
std::string attempt_json(const Attempt& attempt);

// Writes install-attempt.json in the local data folder through "install-attempt.part"
// and a rename; the first failure is the result (and stops the installation).
[[nodiscard]] Status write_attempt(Paths& paths, const Attempt& attempt);

// The version in last-version.txt when it is below `running` (canonical text, "v"s
// removed); then the file is made to hold `running`'s text unless it already does.
std::optional<std::string> load_previous_version(Paths& paths, const Version& running);

enum class InstallOutcome : std::uint8_t { installed, install_failed, install_unknown };

constexpr std::string_view to_string(InstallOutcome outcome) {
    switch (outcome) {
        case InstallOutcome::installed:
            return "installed";
        case InstallOutcome::install_failed:
            return "install-failed";
        case InstallOutcome::install_unknown:
            return "install-unknown";
    }
    return "install-unknown";
}

struct TakenAttempt {
    InstallOutcome outcome = InstallOutcome::install_unknown;
    std::optional<std::string> to;  // when the record is an Attempt whose "to" parses

    friend bool operator==(const TakenAttempt&, const TakenAttempt&) = default;
};

// Reads and deletes install-attempt.json (the entry itself, not a link), so that each
// attempt is judged once. None when there is no such entry.
std::optional<TakenAttempt> take_attempt(Paths& paths, const Version& running,
                                         const std::optional<std::string>& previous);

// Start-up: the previous version into its section, then the last attempt's outcome: the
// diagnostic line, the staging folder removed after "installed" and "install-failed", and
// the outcome kept for the update events.
void load_install_records(ShellContext& cx, const Version& running, std::ostream& diagnostics);

}  // namespace vt
