// Parsing is strict, so any text that parses is already canonical: it must come back byte for
// byte, and the order must be a consistent total order on whatever parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    check_round_trip(input);
    check_round_trip(vt::strip_leading_v(input));

    // Two versions from one input, split at the first newline.
    auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    auto a = vt::parse_version(input.substr(0, newline));
    auto b = vt::parse_version(input.substr(newline + 1));
    if (!a || !b) return 0;
    auto ab = *a <=> *b;
    auto ba = *b <=> *a;
    check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    check((ab == 0) == (*a == *b));
    check((ab == 0) == (vt::to_string(*a) == vt::to_string(*b)));
    // Precedence never contradicts the full order.
    auto precedence = vt::compare_precedence(*a, *b);
    check(precedence == 0 || (precedence < 0) == (ab < 0));
    return 0;
}
