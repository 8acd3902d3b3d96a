// Updates: the anti-rollback floor. For each target and ring, signed-floor.json keeps the
// newest signed timestamp the shell has accepted; a correctly signed but older release (a
// replayed manifest with its installer) is refused "stale-signature". The file only grows,
// and any damage to it reads as no floor rather than refusing every update.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.hpp"
#include "state/update_sections.hpp"
#include "updates/refusal.hpp"
#include "updates/update_channel.hpp"
#include "updates/verify_installer.hpp"

namespace vt {

inline constexpr std::string_view floor_file_name = "signed-floor.json";
inline constexpr std::string_view floor_partial_name = "signed-floor.part";

// "production/stable".
std::string floor_key(UpdateTarget target, ReleaseRing ring);

// The floor for the target and ring: the member of signed-floor.json (the entry itself, not
// a link, a regular file of at most 4096 bytes) when it is an integer that fits 64 bits
// unsigned; otherwise none.
std::optional<std::uint64_t> read_floor(Paths& paths, UpdateTarget target, ReleaseRing ring);

// A signed timestamp strictly below an existing floor.
constexpr bool is_stale(std::uint64_t signed_timestamp, std::optional<std::uint64_t> floor) {
    return floor && signed_timestamp < *floor;
}

// Raises the floor for the target and ring to `signed_timestamp` unless it already is as
// high; other members are kept. Written through "signed-floor.part" and a rename; a
// failure only writes the diagnostic line.
void raise_floor(Paths& paths, UpdateTarget target, ReleaseRing ring,
                 std::uint64_t signed_timestamp, std::ostream& diagnostics);

// The floor's part of an update check, after verify_installer: refuses a stale signature,
// otherwise raises the floor to it and hands the verified update on.
std::expected<VerifiedUpdate, RefusalCode> accept_above_floor(Paths& paths, UpdateTarget target,
                                                              ReleaseRing ring,
                                                              VerifiedUpdate verified,
                                                              std::ostream& diagnostics);

}  // namespace vt
