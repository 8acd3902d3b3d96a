/*
 * Keeps the highest signed timestamp accepted so far for each target and ring in a small JSON file
 * in the settings folder, and refuses anything below it. accept_above_floor reads the floor,
 * compares it with is_stale, then calls raise_floor. raise_floor reads the file again, returns
 * when the stored value is already as high, and otherwise rewrites the whole object through a
 * partial file. When the settings folder cannot be resolved, reading yields no floor and raising
 * does nothing.
 */
#include "updates/signed_floor.hpp"

#include <ostream>

#include "app/settings_files.hpp"
#include "core/json.hpp"

namespace vt {

namespace {

constexpr std::size_t floor_file_cap = 4096;

// Any member for which get_u64 yields nothing counts as no floor, so a missing or wrongly typed
// entry never blocks updates.
std::optional<std::uint64_t> floor_member(const nlohmann::json& object, const std::string& key) {
    const auto value = get_u64(object, key);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

std::string floor_key(UpdateTarget target, ReleaseRing ring) {
    std::string key(to_string(target));
    key.push_back('/');
    key.append(to_string(ring));
    return key;
}

std::optional<std::uint64_t> read_floor(Paths& paths, UpdateTarget target, ReleaseRing ring) {
    const auto folder = paths.settings_folder();
    if (!folder) return std::nullopt;
    const auto object = read_json_object_unlinked(*folder / floor_file_name, floor_file_cap);
    if (!object) return std::nullopt;
    return floor_member(*object, floor_key(target, ring));
}

void raise_floor(Paths& paths, UpdateTarget target, ReleaseRing ring,
                 std::uint64_t signed_timestamp, std::ostream& diagnostics) {
    const auto folder = paths.settings_folder();
    if (!folder) return;
    const auto path = *folder / floor_file_name;
    // A damaged file starts over from an empty object: it held no usable floor anyway.
    nlohmann::json object =
        read_json_object_unlinked(path, floor_file_cap).value_or(nlohmann::json::object());
    const std::string key = floor_key(target, ring);
    // Equal counts as high enough, so accepting the same release twice never rewrites the file: a
    // stored 1700 and a signed 1700 return here.
    if (const auto current = floor_member(object, key); current && *current >= signed_timestamp)
        return;
    object[key] = signed_timestamp;
    if (!replace_file_via(path, *folder / floor_partial_name, to_compact_json(object),
                          FolderFailure::stop))
        diagnostics << "[updater] could not save the signed-timestamp floor\n";
}

std::expected<VerifiedUpdate, RefusalCode> accept_above_floor(Paths& paths, UpdateTarget target,
                                                              ReleaseRing ring,
                                                              VerifiedUpdate verified,
                                                              std::ostream& diagnostics) {
    if (is_stale(verified.signed_timestamp, read_floor(paths, target, ring)))
        return std::unexpected(RefusalCode::stale_signature);
    raise_floor(paths, target, ring, verified.signed_timestamp, diagnostics);
    return verified;
}

}  // namespace vt
