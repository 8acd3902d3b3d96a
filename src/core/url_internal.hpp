// Core, internal to the URL parser: what the host parser, the parser state machine and the URL
// record share — the special schemes, the percent-encode sets and percent-decoding, and host
// parsing. Not for use outside src/core/url*.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/ascii.hpp"
#include "core/result.hpp"
#include "core/url.hpp"

namespace vt::url_detail {

// The parsers read bytes as int so that the end of input can be told from any byte.
constexpr int eof = -1;

// URL Standard §4.2 URL miscellaneous: special schemes (their default ports are default_port()).
bool is_special_scheme(std::string_view scheme);

// URL Standard §1.3 percent-encoded bytes: the percent-encode sets, as predicates over one byte.
// Every byte of a non-ASCII code point is above 0x7E, so encoding byte by byte equals the
// code-point definition.
constexpr bool in_c0_control_set(unsigned char b) {
    return b < 0x20 || b > 0x7E;
}
constexpr bool in_fragment_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
constexpr bool in_query_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
constexpr bool in_special_query_set(unsigned char b) {
    return in_query_set(b) || b == '\'';
}
constexpr bool in_path_set(unsigned char b) {
    return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}
constexpr bool in_userinfo_set(unsigned char b) {
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
           (b >= '[' && b <= '^') || b == '|';
}

template <class InSet>
void append_encoded(std::string& out, char ch, InSet in_set) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    auto b = static_cast<unsigned char>(ch);
    if (!in_set(b)) {
        out += ch;
        return;
    }
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xF];
}

template <class InSet>
std::string encode_all(std::string_view text, InSet in_set) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) append_encoded(out, ch, in_set);
    return out;
}

// URL Standard §1.3 percent-encoded bytes: percent-decode. A "%" not followed by two hex
// digits stays as it is.
inline std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out +=
                static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// URL Standard §3.5 host parsing. `is_opaque` is true for the host of a non-special URL.
[[nodiscard]] Result<UrlHost> parse_host(std::string_view input, bool is_opaque);

}  // namespace vt::url_detail
