// Demo server: the demo web application's sign-in. A user signs in with a name; the server
// answers with an HttpOnly, Secure session cookie that lasts thirty days and greets whoever
// presents it. The cookie carries the name and a MAC under a key derived from the server's
// own TLS key, so a sign-in survives the server's restarts (scripts/run starts it afresh
// every time) and cannot be forged without that key.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vt::demo {

inline constexpr std::string_view session_cookie_name = "vt_session";
inline constexpr int session_cookie_seconds = 30 * 24 * 60 * 60;
inline constexpr std::size_t longest_account_name = 40;

// The name as the user typed it, trimmed; refused when empty, longer than 40 bytes, not
// UTF-8 or holding control characters.
Result<std::string> account_name(std::string_view typed);

class SessionKeys {
public:
    // Derived from the bytes of the server's TLS key file.
    static Result<SessionKeys> from_key_file(const std::filesystem::path& key_file);

    // The Set-Cookie value that signs `name` in.
    std::string sign_in_cookie(std::string_view name) const;
    // The Set-Cookie value that signs out.
    static std::string sign_out_cookie();
    // The signed-in name a request's Cookie header carries, if any cookie of ours holds one
    // with a valid MAC.
    std::optional<std::string> signed_in(std::string_view cookie_header) const;

private:
    std::string session_value(std::string_view name) const;
    std::vector<unsigned char> key_;
};

// Text safe in HTML text and in a double-quoted attribute.
std::string html_escape(std::string_view text);

}  // namespace vt::demo
