/*
 * Keeps the shell's release ring both in shared state and in ring.json. load_ring reads the file
 * once into the ring section. set_release_ring replaces the section under its lock and then writes
 * the same choice to the file. Reading is forgiving: a missing, oversized or unreadable file, or
 * an unknown ring name, gives the default RingSection.
 */
#include "updates/release_ring.hpp"

#include <chrono>
#include <ostream>

#include "app/settings_files.hpp"
#include "core/json.hpp"

namespace vt {

namespace {

constexpr std::size_t ring_file_cap = 1024;
constexpr std::size_t ring_name_cap = 16;

std::uint64_t wall_seconds(Clock& clock) {
    const auto since_epoch = clock.wall().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A wall clock before the epoch is stored as 0 rather than wrapping to a huge unsigned value.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

std::optional<ReleaseRing> ring_from_name(std::string_view name) {
    // Matches each ring's own to_string text, so parsing and naming cannot drift apart.
    for (auto ring : {ReleaseRing::alpha, ReleaseRing::beta, ReleaseRing::stable})
        if (name == to_string(ring)) return ring;
    return std::nullopt;
}

std::string ring_json(const RingSection& section) {
    return to_compact_json(nlohmann::json{{"learntAt", section.learnt_at},
                                          {"ring", std::string(to_string(section.ring))}});
}

RingSection read_ring_file(Paths& paths) {
    const auto path = settings_path(paths, ring_file_name);
    if (!path) return {};
    const auto object = read_json_object_guarded(*path, ring_file_cap);
    if (!object) return {};
    const auto name = get_string(*object, "ring");
    const auto ring = name ? ring_from_name(*name) : std::nullopt;
    if (!ring) return {};
    const auto learnt_at = get_u64(*object, "learntAt");
    // A missing or unreadable learntAt keeps the ring and records 0.
    return RingSection{*ring, learnt_at ? *learnt_at : 0};
}

void load_ring(ShellContext& cx) {
    const RingSection loaded = read_ring_file(cx.platform.paths);
    cx.state.ring.with([&](RingSection& section) { section = loaded; });
}

RingChoice set_release_ring(ShellContext& cx, std::string_view name, std::ostream& diagnostics) {
    // Names longer than 16 bytes are not looked up; they fall back to stable, as an unknown name
    // does.
    const auto known = name.size() > ring_name_cap ? std::nullopt : ring_from_name(name);
    const RingSection chosen{known.value_or(ReleaseRing::stable), wall_seconds(cx.platform.clock)};
    // The previous ring is read in the same locked step that replaces it, so changed compares
    // against exactly the ring that was overwritten.
    const ReleaseRing previous = cx.state.ring.with([&](RingSection& section) {
        const ReleaseRing before = section.ring;
        section = chosen;
        return before;
    });

    // The save happens after the lock is released; readers already see the new ring.
    if (const auto path = settings_path(cx.platform.paths, ring_file_name)) {
        if (!replace_file(*path, ring_json(chosen), FolderFailure::stop))
            diagnostics << "[ring] could not save the release ring\n";
    }
    return RingChoice{chosen.ring, chosen.ring != previous};
}

}  // namespace vt
