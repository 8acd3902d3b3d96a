// Commands: the desktop integrations the page can ask for — a Microsoft Teams one-to-one
// chat opened from a strictly built "msteams:" link, and start at sign-in, whose only
// record is the desktop's own registration.
#pragma once

#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "core/result.hpp"
#include "platform/webview.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::string_view teams_default_message = "Join me on Vellumtide Talk.";
inline constexpr std::string_view teams_link_prefix = "msteams:/l/chat/0/0?users=";

// Every byte that is not an RFC 3986 unreserved character becomes "%" and two upper-case
// hexadecimal digits.
std::string percent_encode(std::string_view bytes);

// The address as it goes into the link: white space trimmed, ASCII letters lower-cased,
// checked against the work-address rule. Fails with "not a work address".
[[nodiscard]] Result<std::string> normalize_work_address(std::string_view address);

// Controls dropped, cut to 500 characters, trimmed; the default message when nothing is left.
std::string clean_teams_message(std::string_view message);

// Whether a finished link has exactly the shape this shell builds.
bool is_teams_chat_link(std::string_view link);

// The whole invitation short of opening it: the length limits, the address rule, the
// message cleaning, the link and its check. Fails with the command's messages.
[[nodiscard]] Result<std::string> teams_chat_link(std::string_view address,
                                                  std::string_view message);

CommandOutcome open_teams_chat(ShellContext& shell, WindowLabel caller, std::string_view address,
                               std::string_view message);

CommandOutcome get_autostart(ShellContext& shell);
CommandOutcome set_autostart(ShellContext& shell, bool enabled);

// Registers open_teams_chat, get_autostart and set_autostart.
[[nodiscard]] Status register_integration_commands(Dispatcher& dispatcher);

}  // namespace vt
