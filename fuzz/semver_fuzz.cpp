// Parsing is strict, so any text that parses is already canonical: it must come back byte for
// byte. The version order must be a total order on whatever parses (antisymmetric and
// transitive over up to three versions, one a line), and precedence a weak order under it
// whose ties differ in build metadata alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/semver.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_round_trip(std::string_view text) {
    auto v = vt::parse_version(text);
    if (!v) return;
    auto canonical = vt::to_string(*v);
    check(canonical == text);
    auto again = vt::parse_version(canonical);
    check(again && *again == *v && (*again <=> *v) == 0);
}

// a <= b and b <= c give a <= c, for any order given as a comparison function.
template <class Compare>
void check_transitive(const vt::Version& a, const vt::Version& b, const vt::Version& c,
                      Compare compare) {
    if (compare(a, b) <= 0 && compare(b, c) <= 0) check(compare(a, c) <= 0);
    if (compare(a, b) == 0 && compare(b, c) == 0) check(compare(a, c) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_round_trip(input);
    check_round_trip(vt::strip_leading_v(input));

    // Up to three versions from one input, one a line.
    std::vector<vt::Version> versions;
    for (std::string_view rest = input; versions.size() < 3;) {
        auto newline = rest.find('\n');
        if (auto v = vt::parse_version(rest.substr(0, newline))) versions.push_back(*std::move(v));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            auto ab = a <=> b;
            auto ba = b <=> a;
            check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
            check((ab == 0) == (a == b));
            check((ab == 0) == (vt::to_string(a) == vt::to_string(b)));
            // Precedence never contradicts the full order, and is symmetric too.
            auto precedence = vt::compare_precedence(a, b);
            check(precedence == 0 || (precedence < 0) == (ab < 0));
            check((precedence < 0) == (vt::compare_precedence(b, a) > 0));
            // Same precedence is the same release: only the build metadata may differ.
            if (precedence == 0)
                check(a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
                      a.pre_release == b.pre_release);
            for (const auto& c : versions) {
                check_transitive(a, b, c, [](const auto& x, const auto& y) { return x <=> y; });
                check_transitive(a, b, c, [](const auto& x, const auto& y) {
                    return vt::compare_precedence(x, y);
                });
            }
        }
    }
    return 0;
}
