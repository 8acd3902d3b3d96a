// Core: UTF-8 text helpers shared by the page-facing commands: strict validation and decoding,
// removal of control characters by code point, cutting to a number of characters, and the
// Unicode white-space trim. ASCII helpers live in core/ascii.hpp.
//
// Texts from the page arrive as validated JSON strings. The helpers that take "utf8" expect
// valid UTF-8; given anything else they stay within the input and pass each byte that does not
// start a valid sequence through unchanged (counted as one character), so callers that need a
// guarantee should check is_valid_utf8 first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/ascii.hpp"

namespace vt {

// Strict: no overlong forms, no surrogates (U+D800-U+DFFF), nothing above U+10FFFF, no
// truncated or stray continuation bytes.
bool is_valid_utf8(std::string_view bytes);

// The code points of valid UTF-8, or nullopt when is_valid_utf8 would be false.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// A code point that is not a Unicode scalar value (a surrogate or above U+10FFFF) is written as
// U+FFFD REPLACEMENT CHARACTER, so the result is always valid UTF-8.
std::string encode_utf8(char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Removes C0 controls (U+0000-U+001F), DEL (U+007F) and C1 controls (U+0080-U+009F) by code
// point, so multi-byte characters such as "é" are never split.
std::string remove_controls(std::string_view utf8);

// The longest prefix holding at most `count` characters (code points).
std::string_view first_code_points(std::string_view utf8, std::size_t count);

// Number of characters (code points).
std::size_t count_code_points(std::string_view utf8);

// Trims code points with the White_Space property at both ends. U+200B ZERO WIDTH SPACE is not
// white space and stays.
std::string_view trim_unicode_whitespace(std::string_view utf8);

}  // namespace vt
