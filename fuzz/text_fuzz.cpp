// The text helpers meet page input: none may read outside its input, and on valid UTF-8 each
// must give valid UTF-8 back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that any read past the end is an ASan report.
    std::string owned(reinterpret_cast<const char*>(data), size);
    std::string_view input(owned);

    bool valid = vt::is_valid_utf8(input);
    auto decoded = vt::decode_utf8(input);
    check(valid == decoded.has_value());
    if (decoded) check(vt::encode_utf8(*decoded) == input);

    auto without_controls = vt::remove_controls(input);
    auto first = vt::first_code_points(input, 80);
    auto trimmed = vt::trim_unicode_whitespace(input);
    auto ascii_trimmed = vt::trim_ascii_whitespace(input);
    check(vt::count_code_points(first) <= 80);
    check(input.find(trimmed) != std::string_view::npos);
    check(input.find(ascii_trimmed) != std::string_view::npos);
    if (valid) {
        check(vt::is_valid_utf8(without_controls));
        check(vt::is_valid_utf8(first));
        check(vt::is_valid_utf8(trimmed));
        check(vt::count_code_points(input) == decoded->size());
        auto kept = vt::decode_utf8(without_controls);
        check(kept.has_value());
        for (char32_t cp : *kept) check(!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)));
        if (auto t = vt::decode_utf8(trimmed); t && !t->empty())
            check(!vt::is_unicode_white_space(t->front()) &&
                  !vt::is_unicode_white_space(t->back()));
    }

    if (vt::is_uuid_text(input)) check(vt::is_uuid_text(vt::ascii_lower(input)));
    return 0;
}
