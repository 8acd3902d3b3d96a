// Whether a Ctrl+Alt shortcut types a character on one of the user's keyboard layouts,
// where Ctrl+Alt works as AltGr.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/keys.hpp"

namespace vt {

// The message that refuses the text, or none when no layout types a character with it.
std::optional<std::string> layout_conflict(KeyboardLayouts& layouts, std::string_view text);

}  // namespace vt
