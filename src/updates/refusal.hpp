// Updates: the sixteen reasons an update is turned down. Their names reach the page and
// the update event list, so they are fixed texts in a fixed order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/semver.hpp"

namespace vt {

enum class RefusalCode : std::uint8_t {
    bad_manifest = 0,
    not_newer = 1,
    untrusted_origin = 2,
    missing_signature = 3,
    bad_signature_encoding = 4,
    unknown_key = 5,
    bad_signature = 6,
    missing_signed_version = 7,
    signed_version_mismatch = 8,
    wrong_target = 9,
    missing_signed_ring = 10,
    wrong_ring = 11,
    unknown_signed_flag = 12,
    too_large = 13,
    missing_signed_timestamp = 14,
    stale_signature = 15,
};

inline constexpr std::array<std::string_view, 16> refusal_code_names{
    "bad-manifest",
    "not-newer",
    "untrusted-origin",
    "missing-signature",
    "bad-signature-encoding",
    "unknown-key",
    "bad-signature",
    "missing-signed-version",
    "signed-version-mismatch",
    "wrong-target",
    "missing-signed-ring",
    "wrong-ring",
    "unknown-signed-flag",
    "too-large",
    "missing-signed-timestamp",
    "stale-signature",
};

constexpr std::string_view to_string(RefusalCode code) {
    return refusal_code_names[static_cast<std::size_t>(code)];
}

// A refusal with the manifest version when the refusing step had read one (a refusal
// before the download is decided carries none; see check_manifest).
struct Refusal {
    RefusalCode code = RefusalCode::bad_manifest;
    std::optional<Version> version;

    friend bool operator==(const Refusal&, const Refusal&) = default;
};

}  // namespace vt
