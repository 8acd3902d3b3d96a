// Updates: what a signature's trusted comment says about the release it signs. The
// comment is tab-separated "name:value" fields; "file:" holds the signed installer name,
// which names the version, target, ring and an optional "security" flag, so that a
// signature made for one channel cannot be replayed on another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/semver.hpp"
#include "state/update_sections.hpp"
#include "updates/update_channel.hpp"

namespace vt {

inline constexpr std::string_view signed_file_prefix = "VellumtideTalk_";
inline constexpr std::string_view security_flag = "security";

// The value of the first tab-separated piece that begins with `name` and a colon,
// untrimmed; none when no piece does. `name` is given without the colon ("version").
std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view name);

// The parts between the prefix and the suffix, in order; the absent ones are none.
struct SignedFileName {
    std::string_view version;
    std::optional<std::string_view> target;
    std::optional<std::string_view> ring;
    std::optional<std::string_view> flag;
};

// Splits "VellumtideTalk_<1 to 4 parts>" + suffix. None when the prefix or suffix is
// missing, nothing lies between them, or the middle is not 1 to 4 "_"-separated parts.
std::optional<SignedFileName> split_signed_file_name(
    std::string_view name, std::string_view suffix = config::installer_file_suffix);

// The name a release is signed under: "VellumtideTalk_1.4.0_production_beta" (+
// "_security") + suffix.
std::string signed_file_name(const Version& version, UpdateTarget target, ReleaseRing ring,
                             bool security,
                             std::string_view suffix = config::installer_file_suffix);

// The "timestamp:" value: trimmed of white space, one optional "+", then decimal digits
// whose value fits 64 bits.
std::optional<std::uint64_t> parse_signed_timestamp(std::string_view value);

}  // namespace vt
