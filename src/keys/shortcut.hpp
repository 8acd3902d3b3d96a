// Shortcut texts: what "Ctrl+Alt+Space" means, which texts the shell writes itself, and the
// acceptance rules for the talk key and the pause key. Pure functions of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/key_codes.hpp"
#include "core/result.hpp"
#include "platform/keys.hpp"

namespace vt {

inline constexpr std::size_t max_shortcut_bytes = 40;
// The default texts are default_talk_shortcut and default_pause_shortcut (state/keys_sections.hpp).

// "+"-separated, case-insensitive modifier and key names; the key comes out as its
// canonical W3C code ("ctrl+alt+space" -> {Ctrl|Alt, "Space"}, "Ctrl+A" -> "KeyA").
[[nodiscard]] Result<Shortcut> parse_shortcut(std::string_view text);

// 1 for exactly "XButton1", 2 for exactly "XButton2", none otherwise.
std::optional<std::uint8_t> side_button(std::string_view text);

bool is_refused_combination(std::string_view text);
bool is_acceptable_talk_key(std::string_view text);
bool is_acceptable_pause_key(std::string_view text);

// `side_buttons`: whether a mouse side button can be the talk key on this desktop, so that
// the message offers one only where it can be picked.
std::string talk_rule_message(std::string_view shortcut, bool side_buttons = true);
std::string pause_rule_message(std::string_view shortcut);

// The name the shell writes for a captured virtual key ("Space", "PageUp", "7", "K",
// "F13"), none for keys it never writes.
std::optional<std::string_view> canonical_key_name(std::uint32_t virtual_key);

}  // namespace vt
