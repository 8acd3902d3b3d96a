// Core: the UUID text form that page commands use for message and channel ids, and the ASCII
// lower-casing applied to such ids before they are stored or put into links.
#pragma once

#include <string>
#include <string_view>

#include "core/ascii.hpp"

namespace vt {

// Exactly 36 bytes: "-" at offsets 8, 13, 18 and 23, an ASCII hexadecimal digit of either case
// everywhere else. No braces, no "urn:uuid:" prefix, no surrounding blanks.
bool is_uuid_text(std::string_view text);

}  // namespace vt
