/*
 * Keeps the two start-up records. attempt_json and write_attempt store an install attempt through
 * a partial file and a rename, and take_attempt reads and deletes that record once at the next
 * start. load_previous_version reads and rewrites last-version.txt, and its result fills the
 * previous-version section and feeds judge, which decides whether the attempt's target version is
 * now running. load_install_records calls them in that order because take_attempt needs the
 * previous version first.
 */
#include "updates/install_records.hpp"

#include <unistd.h>

#include <ostream>
#include <system_error>

#include "app/settings_files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace vt {

namespace {

namespace fs = std::filesystem;

// Size caps handed to the guarded readers for last-version.txt and the attempt record.
constexpr std::size_t last_version_cap = 64;
constexpr std::size_t attempt_file_cap = 4096;

std::optional<Attempt> decode_attempt(const nlohmann::json& object) {
    auto from = get_string(object, "from");
    auto to = get_string(object, "to");
    auto ring = get_string(object, "ring");
    auto target = get_string(object, "target");
    const auto security = get_bool(object, "security");
    const auto at = get_i64(object, "at");
    // All six fields must be present with their types. A record missing any of them is treated as
    // unreadable rather than partly used.
    if (!from || !to || !ring || !target || !security || !at) return std::nullopt;
    return Attempt{std::move(*from),   std::move(*to), std::move(*ring),
                   std::move(*target), *security,      *at};
}

// Installed needs the running version to equal "to" and, when a previous version is known, that
// previous version to equal "from". For example, from 1.2.0 to 1.3.0, running 1.3.0 with previous
// 1.2.0, is installed. Still running "from" means failed, and anything else, an unparsable version
// included, is unknown.
InstallOutcome judge(const Attempt& attempt, const Version& running,
                     const std::optional<Version>& previous) {
    const auto from = parse_version(attempt.from);
    const auto to = parse_version(attempt.to);
    if (!from || !to) return InstallOutcome::install_unknown;
    if (*to == running && (!previous || *previous == *from)) return InstallOutcome::installed;
    if (*from == running) return InstallOutcome::install_failed;
    return InstallOutcome::install_unknown;
}

}  // namespace

std::string attempt_json(const Attempt& attempt) {
    // ordered_json keeps insertion order, which fixes the field order the record is written in.
    nlohmann::ordered_json object;
    object["from"] = attempt.from;
    object["to"] = attempt.to;
    object["ring"] = attempt.ring;
    object["target"] = attempt.target;
    object["security"] = attempt.security;
    object["at"] = attempt.at;
    return to_compact_json(object);
}

Status write_attempt(Paths& paths, const Attempt& attempt) {
    const auto folder = paths.local_data_folder();
    if (!folder) return fail("the local data folder is not available");
    return replace_file_via(*folder / attempt_file_name, *folder / attempt_partial_name,
                            attempt_json(attempt), FolderFailure::stop);
}

std::optional<std::string> load_previous_version(Paths& paths, const Version& running) {
    const auto path = settings_path(paths, last_version_file_name);
    if (!path) return std::nullopt;
    const std::string running_text = to_string(running);

    // A missing or unreadable file gives no previous version and is written fresh. Only a version
    // strictly below running counts as previous, so the same version or a downgrade yields none.
    const auto text = read_text_guarded(*path, last_version_cap);
    const std::string_view trimmed = text ? trim_unicode_whitespace(*text) : std::string_view();
    std::optional<std::string> previous;
    if (text) {
        if (const auto version = parse_version(strip_leading_v(trimmed));
            version && *version < running)
            previous = to_string(*version);
    }
    // Loss of this file is harmless (no previous version once), so it is written directly.
    if (!text || trimmed != running_text) (void)write_direct(*path, running_text);
    return previous;
}

std::optional<TakenAttempt> take_attempt(Paths& paths, const Version& running,
                                         const std::optional<std::string>& previous) {
    const auto path = local_data_path(paths, attempt_file_name);
    if (!path) return std::nullopt;
    // Only the entry's own status is checked, not a link's target. Any error, including no entry,
    // means no attempt, and nothing is deleted.
    std::error_code error;
    (void)fs::symlink_status(*path, error);
    if (error) return std::nullopt;

    const auto object = read_json_object_unlinked(*path, attempt_file_cap);
    // Judged once, whatever it holds; the entry itself goes, never what a link points to.
    ::unlink(path->c_str());

    // A record that exists but does not decode still counts as taken, with an unknown outcome and
    // no version.
    const auto attempt = object ? decode_attempt(*object) : std::nullopt;
    if (!attempt) return TakenAttempt{};
    const auto previous_version = previous ? parse_version(*previous) : std::nullopt;
    TakenAttempt taken{judge(*attempt, running, previous_version), std::nullopt};
    // The "to" text is reported only when it parses as a version.
    if (parse_version(attempt->to)) taken.to = attempt->to;
    return taken;
}

void load_install_records(ShellContext& cx, const Version& running, std::ostream& diagnostics) {
    auto previous = load_previous_version(cx.platform.paths, running);
    cx.state.previous_version.with(
        [&](PreviousVersionSection& section) { section.previous_version = previous; });

    const auto taken = take_attempt(cx.platform.paths, running, previous);
    // No record at all means no diagnostic line and no report.
    if (!taken) return;
    diagnostics << "[updater] last install attempt: " << to_string(taken->outcome) << '\n';
    // The staging folder is kept after an unknown outcome, and errors while removing it are
    // ignored.
    if (taken->outcome != InstallOutcome::install_unknown) {
        if (const auto staging = local_data_path(cx.platform.paths, staging_folder_name)) {
            std::error_code ignored;
            fs::remove_all(*staging, ignored);
        }
    }
    cx.state.update_events.with([&](UpdateEventsSection& section) {
        section.install_attempt =
            InstallAttemptReport{std::string(to_string(taken->outcome)), taken->to};
    });
}

}  // namespace vt
