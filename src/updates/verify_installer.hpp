// Updates: the verification of an installer against the built-in update keys: which key
// signed it, that the Minisign signature holds for the installer's digest, and that the
// trusted comment names this version, target and ring. The anti-rollback floor that
// completes it is signed_floor.hpp's.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/semver.hpp"
#include "state/update_sections.hpp"
#include "updates/installer_digest.hpp"
#include "updates/refusal.hpp"
#include "updates/update_channel.hpp"

namespace vt {

// A trusted public key: its label ("v1", "recovery") and the base64 of the whole Minisign
// public key file.
struct UpdateKey {
    std::string_view label;
    std::string_view encoded;
};

// The keys this build trusts, in order: "v1", then "recovery".
std::span<const UpdateKey> built_in_update_keys();

// A signature text as published is at most 4 KiB.
inline constexpr std::size_t signature_text_cap = 4096;

struct VerifiedUpdate {
    Version version;
    std::string key_label;
    std::uint64_t signed_timestamp = 0;  // seconds since 1970-01-01 UTC
    bool security = false;

    friend bool operator==(const VerifiedUpdate&, const VerifiedUpdate&) = default;
};

// The first key (in list order) whose key id is the signature's; keys that yield no key
// id are skipped. "bad-signature-encoding" when the signature text yields no key id,
// "unknown-key" when no key has it. The manifest check runs this before any download.
std::expected<const UpdateKey*, RefusalCode> find_verifying_key(std::string_view signature_text,
                                                                std::span<const UpdateKey> keys);

// Verifies an installer, given by its digest and size, against a signature text (the base64
// of a Minisign signature file), for the expected version and the caller's current target
// and ring. Never "not-newer", "untrusted-origin" or "stale-signature".
std::expected<VerifiedUpdate, RefusalCode> verify_installer(
    const InstallerDigest& installer, std::string_view signature_text, const Version& expected,
    UpdateTarget target, ReleaseRing ring,
    std::span<const UpdateKey> keys = built_in_update_keys());

}  // namespace vt
