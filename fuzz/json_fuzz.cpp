// Every file and every page call goes through the JSON helpers. Held against the JSON
// library's own reading of the same bytes: the strict reader accepts exactly the texts the
// library reads that are UTF-8 without a byte order mark and no deeper than the limit, the
// duplicate-key policy refuses exactly the texts that repeat a key, what is written reads
// back as the same value and the same text, and each getter answers by the member's type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"

namespace {

using nlohmann::json;

void check(bool condition) {
    if (!condition) std::abort();
}

// Containers around the innermost value: a scalar is 0, [] is 1, [[1]] is 2.
std::size_t nesting(const json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& item : value) {
        const std::size_t inner = nesting(item);
        if (inner > deepest) deepest = inner;
    }
    return deepest + 1;
}

std::size_t member_count(const json& value) {
    if (!value.is_structured()) return 0;
    std::size_t count = value.is_object() ? value.size() : 0;
    for (const auto& item : value) count += member_count(item);
    return count;
}

bool is_key_error(const std::string& message, std::string_view key) {
    return message.starts_with("key " + std::string(key) + ": ");
}

template <class T>
void check_getter(const vt::Result<T>& got, bool applies, const json& member,
                  std::string_view key) {
    check(got.has_value() == applies);
    if (got) check(json(*got) == member);
    if (!got) check(is_key_error(got.error(), key));
}

template <class T>
void check_optional(const vt::Result<std::optional<T>>& got, bool applies, const json& member,
                    std::string_view key) {
    if (member.is_null()) {
        check(got.has_value() && !got->has_value());
        return;
    }
    check(got.has_value() == applies);
    if (got) check(got->has_value() && json(**got) == member);
    if (!got) check(is_key_error(got.error(), key));
}

void check_getters(const json& object, const std::string& key) {
    const json& member = object.at(key);
    const bool is_integer = member.is_number_integer();  // signed or unsigned, no fraction
    const bool fits_i64 = member.is_number_unsigned()
                              ? member.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                              : is_integer;
    const bool fits_u64 =
        member.is_number_unsigned() || (is_integer && member.get<std::int64_t>() >= 0);

    check_getter(vt::get_string(object, key), member.is_string(), member, key);
    check_getter(vt::get_bool(object, key), member.is_boolean(), member, key);
    check_getter(vt::get_i64(object, key), fits_i64, member, key);
    check_getter(vt::get_u64(object, key), fits_u64, member, key);
    check_getter(vt::get_object(object, key), member.is_object(), member, key);
    check_getter(vt::get_array(object, key), member.is_array(), member, key);
    check_optional(vt::get_optional_string(object, key), member.is_string(), member, key);
    check_optional(vt::get_optional_bool(object, key), member.is_boolean(), member, key);
    check_optional(vt::get_optional_i64(object, key), fits_i64, member, key);
    check_optional(vt::get_optional_u64(object, key), fits_u64, member, key);
    check_optional(vt::get_optional_object(object, key), member.is_object(), member, key);
    check_optional(vt::get_optional_array(object, key), member.is_array(), member, key);
}

void check_missing(const json& value, std::string_view key) {
    check(!vt::get_string(value, key) && is_key_error(vt::get_string(value, key).error(), key));
    check(!vt::get_i64(value, key) && !vt::get_u64(value, key) && !vt::get_bool(value, key));
    check(!vt::get_object(value, key) && !vt::get_array(value, key));
    // Absent reads as none only inside an object; arguments that are no object at all fail.
    const bool in_object = value.is_object();
    check(vt::get_optional_string(value, key).has_value() == in_object);
    check(vt::get_optional_u64(value, key).has_value() == in_object);
    check(vt::get_optional_array(value, key).has_value() == in_object);
}

// Whatever a string holds, the writer gives valid UTF-8 that reads back as a string, the
// same string when it was valid UTF-8 to begin with.
void check_written_string(const std::string& raw) {
    const std::string written = vt::to_compact_json(json(raw));
    check(!written.empty() && vt::is_valid_utf8(written));
    auto again = vt::parse_json(written, vt::DuplicateKeys::refuse);
    check(again && again->is_string());
    if (vt::is_valid_utf8(raw)) check(again->get_ref<const std::string&>() == raw);

    const std::string as_key = vt::to_compact_json(json{{raw, 1}});
    check(vt::is_valid_utf8(as_key));
    auto key_again = vt::parse_json(as_key, vt::DuplicateKeys::refuse);
    check(key_again && key_again->is_object() && key_again->size() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so that any read past the end is an ASan report.
    const std::string owned(reinterpret_cast<const char*>(data), size);
    const std::string_view input(owned);

    const auto allow = vt::parse_json(input, vt::DuplicateKeys::allow);
    const auto refuse = vt::parse_json(input, vt::DuplicateKeys::refuse);
    if (!allow) check(allow.error().starts_with("invalid JSON"));
    if (!refuse) check(refuse.error().starts_with("invalid JSON"));

    // The library's own reading, counting the keys it meets on the way.
    std::size_t keys_read = 0;
    const json plain = json::parse(
        input.begin(), input.end(),
        [&keys_read](int, json::parse_event_t event, json&) {
            if (event == json::parse_event_t::key) ++keys_read;
            return true;
        },
        false);
    const bool readable = !plain.is_discarded() && !input.starts_with("\xEF\xBB\xBF") &&
                          vt::is_valid_utf8(input) && nesting(plain) <= vt::json_max_depth;
    check(allow.has_value() == readable);
    if (allow) check(*allow == plain);
    // Each key read is a member of the result unless a later one of the same name replaced it.
    check(refuse.has_value() == (readable && keys_read == member_count(plain)));
    if (refuse) check(*refuse == *allow);

    if (allow) {
        const std::string text = vt::to_compact_json(*allow);
        check(!text.empty() && vt::is_valid_utf8(text));
        auto again = vt::parse_json(text, vt::DuplicateKeys::refuse);
        check(again && *again == *allow);
        check(vt::to_compact_json(*again) == text);
        // The order-keeping variant, read from the sorted text, writes the same text.
        check(vt::to_compact_json(nlohmann::ordered_json::parse(text)) == text);

        if (allow->is_object()) {
            std::size_t visited = 0;
            for (const auto& [key, member] : allow->items()) {
                if (++visited > 16) break;
                check_getters(*allow, key);
            }
            std::string absent = "\x01";
            while (allow->contains(absent)) absent.push_back('\x01');
            check_missing(*allow, absent);
        } else {
            check_missing(*allow, "key");
        }
    }

    check_written_string(owned);
    return 0;
}
