/*
 * Decodes and inspects UTF-8 byte strings. One private decoder, decode_at, checks the sequence at
 * a position and returns its code point and byte length. Validation, decoding, control removal,
 * counting, cutting and trimming all walk the bytes by adding that length to the position. Where
 * no valid sequence starts, the lenient helpers step over one byte and keep it as a unit, while
 * is_valid_utf8 and decode_utf8 refuse the whole input. encode_utf8 works the other way, writing
 * one to four bytes per code point.
 */
#include "core/text.hpp"

namespace vt {
namespace {

// The code point at a position and the number of bytes (1 to 4) it took; callers add length to the
// position to reach the next unit.
struct CodePoint {
    char32_t value;
    std::size_t length;
};

constexpr char32_t replacement_character = U'\uFFFD';

// Decodes the sequence that starts at `pos` (pos < bytes.size()); nullopt when the bytes there
// do not form a valid, complete sequence. Never reads past the end of `bytes`.
std::optional<CodePoint> decode_at(std::string_view bytes, std::size_t pos) {
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned lead = byte_at(pos);
    // A lone continuation byte (0x80-0xBF) is not ASCII and matches no lead range below, so it is
    // refused.
    if (lead < 0x80) return CodePoint{static_cast<char32_t>(lead), 1};

    // The second byte's range also excludes overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4); C0, C1 and F5-FF never start a valid sequence.
    std::size_t length = 0;
    unsigned value = 0;
    unsigned second_low = 0x80;
    unsigned second_high = 0xBF;
    // The mask keeps only the lead's payload bits: for 0xC3, 0xC3 & 0x1F gives 0x03.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return std::nullopt;
    }
    // Refuses a sequence cut off by the end before any continuation byte is read; pos < size keeps
    // the subtraction from wrapping.
    if (bytes.size() - pos < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned b = byte_at(pos + i);
        unsigned low = i == 1 ? second_low : 0x80u;
        unsigned high = i == 1 ? second_high : 0xBFu;
        if (b < low || b > high) return std::nullopt;
        // Each continuation byte adds six bits: "é" is C3 A9, so 0x03 becomes (0x03 << 6) | 0x29 =
        // 0xE9.
        value = (value << 6) | (b & 0x3Fu);
    }
    return CodePoint{static_cast<char32_t>(value), length};
}

// Length of the unit at `pos`: a whole valid sequence, or one byte that starts none.
std::size_t unit_length_at(std::string_view bytes, std::size_t pos) {
    auto cp = decode_at(bytes, pos);
    // A byte that starts no valid sequence counts as one unit, so every caller's loop still moves
    // forward.
    return cp ? cp->length : 1;
}

bool is_control(char32_t cp) {
    // C0 controls, DEL and the C1 controls, compared by code point rather than by byte.
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto cp = decode_at(bytes, pos);
        if (!cp) return false;
        pos += cp->length;
    }
    return true;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto cp = decode_at(bytes, pos);
        if (!cp) return std::nullopt;
        out.push_back(cp->value);
        pos += cp->length;
    }
    return out;
}

std::string encode_utf8(char32_t code_point) {
    auto cp = static_cast<unsigned>(code_point);
    // Surrogates and values above U+10FFFF have no valid encoding, so they are written as U+FFFD.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = static_cast<unsigned>(replacement_character);
    auto byte = [](unsigned v) { return static_cast<char>(static_cast<unsigned char>(v)); };
    std::string out;
    if (cp < 0x80) {
        out += byte(cp);
    } else if (cp < 0x800) {
        // For U+00E9: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 = 0xA9.
        out += byte(0xC0u | (cp >> 6));
        out += byte(0x80u | (cp & 0x3Fu));
    } else if (cp < 0x10000) {
        out += byte(0xE0u | (cp >> 12));
        out += byte(0x80u | ((cp >> 6) & 0x3Fu));
        out += byte(0x80u | (cp & 0x3Fu));
    } else {
        out += byte(0xF0u | (cp >> 18));
        out += byte(0x80u | ((cp >> 12) & 0x3Fu));
        out += byte(0x80u | ((cp >> 6) & 0x3Fu));
        out += byte(0x80u | (cp & 0x3Fu));
    }
    return out;
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    // Each code point needs at least one byte, so the input size is a lower bound on the output.
    out.reserve(code_points.size());
    for (char32_t cp : code_points) out += encode_utf8(cp);
    return out;
}

bool is_unicode_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string remove_controls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        auto cp = decode_at(utf8, pos);
        std::size_t length = cp ? cp->length : 1;
        // Invalid bytes are copied through one at a time; only decoded controls are dropped.
        if (!cp || !is_control(cp->value)) out.append(utf8.substr(pos, length));
        pos += length;
    }
    return out;
}

std::string_view first_code_points(std::string_view utf8, std::size_t count) {
    std::size_t pos = 0;
    // Stops at the end even when count is larger; a count of zero gives an empty prefix.
    for (std::size_t taken = 0; taken < count && pos < utf8.size(); ++taken)
        pos += unit_length_at(utf8, pos);
    return utf8.substr(0, pos);
}

std::size_t count_code_points(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) pos += unit_length_at(utf8, pos);
    return count;
}

std::string_view trim_unicode_whitespace(std::string_view utf8) {
    std::size_t begin = 0;
    // Stops at the first byte that is not white space or does not decode.
    while (begin < utf8.size()) {
        auto cp = decode_at(utf8, begin);
        if (!cp || !is_unicode_white_space(cp->value)) break;
        begin += cp->length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most three continuation bytes) and
        // trim it only if it decodes to exactly the bytes up to `end`.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_continuation_byte(utf8[start])) --start;
        // Decoding within substr(0, end) makes a sequence that runs past end fail. For a trailing
        // U+3000 (E3 80 80), start steps back over the two continuation bytes to E3, which decodes
        // with length 3.
        auto cp = decode_at(utf8.substr(0, end), start);
        // A decode that does not end exactly at end means a stray byte there, and trimming stops.
        if (!cp || start + cp->length != end || !is_unicode_white_space(cp->value)) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

}  // namespace vt
