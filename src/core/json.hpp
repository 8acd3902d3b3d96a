// Core: the JSON reader and writer every module goes through. Settings files are written
// compact with sorted keys, command results keep their own key order, and decoding reads
// members strictly by JSON type. The JSON library's exceptions never leave these helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vt {

// Compact (no blanks), UTF-8, no trailing newline. `nlohmann::json` keeps object keys in
// ascending byte order; `ordered_json` keeps them as inserted. Bytes that are not valid
// UTF-8 inside a string are written as U+FFFD so that the output is always valid UTF-8.
std::string to_compact_json(const nlohmann::json& value);
std::string to_compact_json(const nlohmann::ordered_json& value);

// Whether a JSON text may repeat a key inside one object.
enum class DuplicateKeys {
    allow,   // the last occurrence wins
    refuse,  // a repeated key at any depth fails the parse
};

// Deeper nesting than this is refused: copying, comparing and writing a value recurse,
// so a hostile text nested thousands of levels deep would otherwise exhaust the stack.
inline constexpr std::size_t json_max_depth = 128;

// Strict JSON text as UTF-8: no comments, no byte order mark, nothing after the value,
// no invalid UTF-8 or unpaired surrogate escapes, at most `json_max_depth` levels.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text, DuplicateKeys policy);

// Strict member decoding. Each getter reads one member of a JSON object with exactly the
// JSON type asked for: a string "true" is not a boolean, 5.0 is not an integer. Members
// not asked for are ignored. Errors have the form "key <key>: <problem>", for example
// "key enabled: expected a boolean" or "key upto: missing", so that a caller can put
// its own context in front ("invalid args for command set_heads: key enabled: ...").
//
// Integers: only a JSON number written without fraction or exponent is an integer. "-0"
// is the integer 0. A number too large for 64 bits is not an integer either (the reader
// keeps it as a floating-point value), so it reads as "expected an integer".
//
// The optional getters treat a missing member and null alike as absent; any other value
// must have the right type.
[[nodiscard]] Result<std::string> get_string(const nlohmann::json& object, std::string_view key);
[[nodiscard]] Result<bool> get_bool(const nlohmann::json& object, std::string_view key);
[[nodiscard]] Result<std::int64_t> get_i64(const nlohmann::json& object, std::string_view key);
[[nodiscard]] Result<std::uint64_t> get_u64(const nlohmann::json& object, std::string_view key);
[[nodiscard]] Result<nlohmann::json> get_object(const nlohmann::json& object, std::string_view key);
[[nodiscard]] Result<nlohmann::json> get_array(const nlohmann::json& object, std::string_view key);

[[nodiscard]] Result<std::optional<std::string>> get_optional_string(const nlohmann::json& object,
                                                                     std::string_view key);
[[nodiscard]] Result<std::optional<bool>> get_optional_bool(const nlohmann::json& object,
                                                            std::string_view key);
[[nodiscard]] Result<std::optional<std::int64_t>> get_optional_i64(const nlohmann::json& object,
                                                                   std::string_view key);
[[nodiscard]] Result<std::optional<std::uint64_t>> get_optional_u64(const nlohmann::json& object,
                                                                    std::string_view key);
[[nodiscard]] Result<std::optional<nlohmann::json>> get_optional_object(
    const nlohmann::json& object, std::string_view key);
[[nodiscard]] Result<std::optional<nlohmann::json>> get_optional_array(const nlohmann::json& object,
                                                                       std::string_view key);

// "key <key>: <problem>", the shape every getter above fails with; for decoders that
// check more than the JSON type (formats, ranges, array elements).
std::string key_error(std::string_view key, std::string_view problem);

// Names a member of a nested object by its full path: an error "key action: missing"
// raised while reading the object under "request" becomes "key request.action: missing".
// Errors of another shape are returned unchanged.
std::string nested_key_error(std::string_view parent, std::string_view error);

}  // namespace vt
