// The URL parser meets text from pages, settings files and links. It must never read outside its
// input, and whatever it accepts must be canonical once serialised: the href is ASCII, parses
// back to the same record, and gives the same href and origin again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_round_trip(const vt::Result<vt::Url>& url) {
    if (!url) return;
    const std::string href = url->href();
    for (char c : href) check(static_cast<unsigned char>(c) < 0x80);
    auto again = vt::parse_url(href);
    check(again.has_value());
    check(*again == *url);
    check(again->href() == href);
    check(again->origin() == url->origin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that any read past the end is an ASan report.
    std::string owned(reinterpret_cast<const char*>(data), size);
    std::string_view input(owned);

    check_round_trip(vt::parse_url(input));
    // Against bases of each kind, so that the relative, file and opaque-path states are reached.
    static const auto special_base = vt::parse_url("https://u:p@example.com:8443/a/b?q#f");
    static const auto file_base = vt::parse_url("file:///C:/dir/file");
    static const auto opaque_base = vt::parse_url("mailto:someone@example.com");
    for (const auto* base : {&special_base, &file_base, &opaque_base}) {
        check(base->has_value());
        check_round_trip(vt::parse_url(input, &**base));
    }
    return 0;
}
