// App: the web application's addresses, all derived from the one configured origin, and
// the three URL tests every other part uses to decide whether a page is the web
// application, a built-in page, or a place a window may navigate to.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/url.hpp"

namespace vt {

// Built-in pages are served under a custom scheme of their own, and under nothing else:
// an http(s) host for them would be a real network address (GLib resolves every
// "*.localhost" to this machine), where any local service could answer in their place.
inline constexpr std::string_view builtin_scheme = "vellumtide";
inline constexpr std::string_view builtin_scheme_host = "localhost";

// The configured web application origin, parsed. Fails when it does not parse or does
// not have a tuple origin, in which case nothing could ever match it.
[[nodiscard]] Result<Url> web_origin();
// "/app" joined onto the origin.
[[nodiscard]] Result<Url> app_url();
// "/app/heads" joined onto app_url().
[[nodiscard]] Result<Url> heads_url();
// "vellumtide://localhost/index.html": the first page of the main window.
std::string builtin_index_url();

// The URL's origin serialises exactly as the web application origin does.
bool is_web_origin(const Url& url);
// The URL belongs to the origin the built-in pages are served from: the custom scheme with
// the host "localhost" and no port.
bool is_builtin_origin(const Url& url);
// The web application, a built-in page, exactly "about:blank", or a sign-in origin.
bool is_allowed_navigation(const Url& url);

}  // namespace vt
