// Updates: the release ring the shell follows ("alpha", "beta" or "stable"), chosen by the
// web application through set_release_ring and remembered across restarts in ring.json.
// A change takes effect at the next update check; it never starts one.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.hpp"
#include "state/shell_context.hpp"
#include "state/update_sections.hpp"

namespace vt {

inline constexpr std::string_view ring_file_name = "ring.json";

// "alpha", "beta" or "stable", byte for byte (case matters); anything else is none.
std::optional<ReleaseRing> ring_from_name(std::string_view name);

// {"learntAt":<seconds>,"ring":"<name>"}, compact, no line end.
std::string ring_json(const RingSection& section);

// What ring.json holds: a regular file (links followed) of at most 1024 bytes with a known
// "ring"; "learntAt" only when it is an integer that fits 64 bits unsigned. Anything
// else reads as "stable" and 0, and the file is never repaired.
RingSection read_ring_file(Paths& paths);

// Start-up: fills the ring section from ring.json.
void load_ring(ShellContext& cx);

struct RingChoice {
    ReleaseRing ring = ReleaseRing::stable;
    bool changed = false;  // differs from the ring in effect before the call
};

// The body of set_release_ring: an unknown name (or one longer than 16 bytes) selects
// "stable"; the choice and the time it was made are stored, then saved to ring.json, and
// a failed save only writes the diagnostic line. The caller refreshes the tray when the
// ring changed.
RingChoice set_release_ring(ShellContext& cx, std::string_view name, std::ostream& diagnostics);

}  // namespace vt
