// Core: Semantic Versioning 2.0.0 versions as the updater reads them from manifests, signatures
// and its own records: strict parsing, canonical text, and the version order (precedence, then
// build metadata as the last tie-break, so that only identical versions compare equal).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
    std::vector<std::string> build;        // dot-separated identifiers after "+"

    // Equal in all five parts, build metadata included.
    friend bool operator==(const Version&, const Version&) = default;
    // The version order: precedence first, then build metadata (none sorts before any).
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Exactly the grammar of the standard: no surrounding blanks, no "v" prefix, no leading zeros
// in numeric parts, major/minor/patch within 64 bits. Anything else is nullopt.
std::optional<Version> parse_version(std::string_view text);

// Removes every leading lower-case "v" ("vv1.2.3" -> "1.2.3"); "V" is left alone.
std::string_view strip_leading_v(std::string_view text);

// "major.minor.patch[-pre.release][+build.metadata]"; parse_version(to_string(v)) == v.
std::string to_string(const Version& v);

// Precedence alone (build metadata ignored): equivalent means "same release" to the standard.
std::weak_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace vt
