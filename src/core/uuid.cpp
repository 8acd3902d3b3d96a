/*
 * Checks whether text is a UUID in its plain 36-character hyphenated form by testing each byte
 * against the character its offset requires.
 */
#include "core/uuid.hpp"

namespace vt {
namespace {

bool is_hyphen_offset(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool fits = is_hyphen_offset(i) ? text[i] == '-' : is_ascii_hex_digit(text[i]);
        if (!fits) return false;
    }
    return true;
}

}  // namespace vt
