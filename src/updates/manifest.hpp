// Updates: the checks a fetched latest.json goes through before anything is downloaded:
// its shape and version, whether it is newer than this build, the download address rule,
// and that its signature names a key this build trusts. Fetching the body (status codes,
// the size cap while reading) is the HTTP side's; this is everything after it.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/semver.hpp"
#include "core/url.hpp"
#include "state/update_sections.hpp"
#include "updates/refusal.hpp"
#include "updates/update_channel.hpp"
#include "updates/verify_installer.hpp"

namespace vt {

inline constexpr std::size_t manifest_size_cap = 65536;
inline constexpr std::size_t manifest_version_cap = 64;

struct ManifestEntry {
    Version version;
    Url url;
    std::string signature;  // trimmed of surrounding white space
};

// The manifest checks, in order, stopping at the first failure: a UTF-8 JSON object of at
// most 64 KiB ("bad-manifest"); "version" a string of at most 64 bytes that, without its
// leading "v"s, is a semantic version ("bad-manifest"); "platforms" holding this build's
// platform object with a string "url" ("bad-manifest"); a version above `running`
// ("not-newer"); the address rule ("untrusted-origin"); a signature present
// ("missing-signature") of at most 4096 bytes ("bad-signature-encoding"); a key that can
// verify it ("bad-signature-encoding", "unknown-key"). Only the last step's refusals carry
// the manifest version.
std::expected<ManifestEntry, Refusal> check_manifest(
    std::string_view body, UpdateTarget target, ReleaseRing ring, const Version& running,
    std::span<const UpdateKey> keys = built_in_update_keys(),
    std::string_view host = config::update_host);

}  // namespace vt
