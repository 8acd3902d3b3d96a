#include "core/semver.hpp"

#include <algorithm>
#include <limits>

#include "core/ascii.hpp"

namespace vt {
namespace {

bool is_identifier_char(char c) {
    return is_ascii_alphanumeric(c) || c == '-';
}

bool all_digits(std::string_view s) {
    return std::ranges::all_of(s, is_ascii_digit);
}

bool has_leading_zero(std::string_view digits) {
    return digits.size() > 1 && digits[0] == '0';
}

// Splits at every "."; "a..b" and a trailing "." yield empty pieces so that they are refused.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

std::optional<std::uint64_t> parse_core_number(std::string_view digits) {
    if (digits.empty() || !all_digits(digits) || has_leading_zero(digits)) return std::nullopt;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : digits) {
        auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (max - d) / 10) return std::nullopt;  // would not fit: refuse, never wrap
        value = value * 10 + d;
    }
    return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view text,
                                                          bool numeric_leading_zero_allowed) {
    std::vector<std::string> identifiers;
    for (auto part : split_dots(text)) {
        if (part.empty() || !std::ranges::all_of(part, is_identifier_char)) return std::nullopt;
        if (!numeric_leading_zero_allowed && all_digits(part) && has_leading_zero(part))
            return std::nullopt;
        identifiers.emplace_back(part);
    }
    return identifiers;
}

// Digit strings of any length compared by value, without converting (pre-release numbers have
// no upper bound in the standard). Leading zeros do not change the value.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    auto skip_zeros = [](std::string_view s) {
        auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    a = skip_zeros(a);
    b = skip_zeros(b);
    if (auto by_length = a.size() <=> b.size(); by_length != 0) return by_length;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_text(std::string_view a, std::string_view b) {
    return a.compare(b) <=> 0;
}

// The standard's rule 11 for pre-release lists; also used for build lists, where numeric
// identifiers may carry leading zeros: equal values then sort by length ("1" < "01") so that
// only identical identifiers compare equal.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    auto count = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) {
        bool a_numeric = all_digits(a[i]);
        bool b_numeric = all_digits(b[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (a_numeric && b_numeric) {
            order = compare_numeric(a[i], b[i]);
            if (order == 0) order = a[i].size() <=> b[i].size();
        } else if (a_numeric != b_numeric) {
            order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = compare_text(a[i], b[i]);
        }
        if (order != 0) return order;
    }
    return a.size() <=> b.size();
}

std::strong_ordering compare_release(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release sorts after every pre-release of the same major.minor.patch.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return compare_identifiers(a.pre_release, b.pre_release);
}

void append_joined(std::string& out, char lead, const std::vector<std::string>& identifiers) {
    if (identifiers.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        if (i > 0) out += '.';
        out += identifiers[i];
    }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    auto core_end = text.find_first_of("-+");
    auto core = text.substr(0, core_end);
    auto numbers = split_dots(core);
    if (numbers.size() != 3) return std::nullopt;

    Version v;
    auto major = parse_core_number(numbers[0]);
    auto minor = parse_core_number(numbers[1]);
    auto patch = parse_core_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (core_end == std::string_view::npos) return v;

    // Build metadata starts at the first "+"; a pre-release, when present, runs up to it.
    auto rest = text.substr(core_end);
    auto plus = rest.find('+');
    if (rest[0] == '-') {
        auto pre_text = plus == std::string_view::npos ? rest.substr(1) : rest.substr(1, plus - 1);
        auto pre = parse_identifiers(pre_text, false);
        if (!pre) return std::nullopt;
        v.pre_release = std::move(*pre);
    }
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(rest.substr(plus + 1), true);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
    }
    return v;
}

std::string_view strip_leading_v(std::string_view text) {
    auto first = text.find_first_not_of('v');
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string to_string(const Version& v) {
    std::string out =
        std::to_string(v.major) + '.' + std::to_string(v.minor) + '.' + std::to_string(v.patch);
    append_joined(out, '-', v.pre_release);
    append_joined(out, '+', v.build);
    return out;
}

std::weak_ordering compare_precedence(const Version& a, const Version& b) {
    return compare_release(a, b);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = compare_release(a, b); c != 0) return c;
    // Build metadata does not affect precedence; it only breaks the tie so that the order is
    // total and agrees with ==. No metadata sorts first.
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build);
}

}  // namespace vt
