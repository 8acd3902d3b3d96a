// Linux adapters: shortcuts in the words of the desktop portal. A portal is asked for a
// trigger in the freedesktop shortcuts format ("CTRL+ALT+space": modifier names, then the
// key's XKB keysym name) and answers with its own description of what it bound, which may
// be written differently ("Ctrl+Alt+Space") or name another combination the user chose.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/keys.hpp"

namespace vt {

// The preferred trigger for a shortcut; none when it names no key or a key the format
// cannot name (the desktop's dialog then lets the user pick one).
std::optional<std::string> portal_trigger_of(const Shortcut& shortcut);

// Whether a desktop's trigger description names the same combination as the trigger asked
// for, whatever the case, spacing and spelling of the modifiers. A description that cannot
// be read as a combination counts as different: the user is better told once too often
// that the desktop chose another key than never.
bool same_portal_trigger(std::string_view asked, std::string_view described);

}  // namespace vt
