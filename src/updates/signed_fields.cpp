/*
 * Reads the fields of a signature's trusted comment and reads or builds the installer name it
 * signs. trusted_comment_field picks a field from the comment, and parse_signed_timestamp reads
 * the timestamp value. split_signed_file_name breaks a name into its parts, and signed_file_name
 * joins them in the same order, so a name it builds splits back into version, target, ring and
 * flag.
 */
#include "updates/signed_fields.hpp"

#include <charconv>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace vt {

std::optional<std::string_view> trusted_comment_field(std::string_view comment,
                                                      std::string_view name) {
    while (true) {
        const auto tab = comment.find('\t');
        const auto piece = comment.substr(0, tab);
        // The piece must be longer than name so the colon's index exists. "version:" gives an
        // empty value, and "versions:1" does not match "version".
        if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == ':')
            return piece.substr(name.size() + 1);
        if (tab == std::string_view::npos) return std::nullopt;
        // Moves past the tab. The last piece has no tab after it, which ends the loop.
        comment.remove_prefix(tab + 1);
    }
}

std::optional<SignedFileName> split_signed_file_name(std::string_view name,
                                                     std::string_view suffix) {
    // At least one byte must lie between the prefix and the suffix, so the prefix directly
    // followed by the suffix is refused.
    if (name.size() < signed_file_prefix.size() + 1 + suffix.size()) return std::nullopt;
    if (!name.starts_with(signed_file_prefix) || !name.ends_with(suffix)) return std::nullopt;
    auto middle = name.substr(signed_file_prefix.size(),
                              name.size() - signed_file_prefix.size() - suffix.size());
    std::optional<std::string_view> parts[4];
    for (std::size_t i = 0;; ++i) {
        // A fifth part refuses the name: "1.0_a_b_c_d" splits into five parts and gives none.
        if (i == 4) return std::nullopt;
        const auto underscore = middle.find('_');
        parts[i] = middle.substr(0, underscore);
        if (underscore == std::string_view::npos) break;
        middle.remove_prefix(underscore + 1);
    }
    // Empty parts are kept: "1.0__beta" gives an empty target, not an absent one.
    return SignedFileName{*parts[0], parts[1], parts[2], parts[3]};
}

std::string signed_file_name(const Version& version, UpdateTarget target, ReleaseRing ring,
                             bool security, std::string_view suffix) {
    std::string name(signed_file_prefix);
    name.append(to_string(version));
    name.push_back('_');
    name.append(to_string(target));
    name.push_back('_');
    name.append(to_string(ring));
    if (security) {
        name.push_back('_');
        name.append(security_flag);
    }
    name.append(suffix);
    return name;
}

std::optional<std::uint64_t> parse_signed_timestamp(std::string_view value) {
    value = trim_unicode_whitespace(value);
    // One leading plus is allowed after trimming. The all-digits test then rejects a second sign,
    // a minus or inner spaces.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::ranges::all_of(value, [](char c) { return is_ascii_digit(c); }))
        return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars reports a value above 2^64 - 1 as out of range, which gives none.
    if (error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return seconds;
}

}  // namespace vt
