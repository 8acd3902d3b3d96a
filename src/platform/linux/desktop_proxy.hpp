// Linux adapter: which proxy the desktop sends an address through. GLib's proxy resolver
// decides, as it does for WebKit's own loads: the environment's http_proxy, https_proxy and
// no_proxy, the GNOME or KDE proxy settings, a PAC file. Its answers are turned into the
// proxy addresses libcurl takes, so the shell's own connections go the way its pages do.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vt {

// The ways to one address, best first, each a libcurl proxy address ("http://proxy:3128",
// "socks5h://proxy:1080"); an empty text is a direct connection. Never empty on success.
using ProxyRoutes = std::vector<std::string>;

// Asks for the routes to an absolute address. Blocks (a PAC file may be fetched and run):
// never call it on the main thread.
using ProxyResolver = std::function<Result<ProxyRoutes>(std::string_view url)>;

// GLib's default resolver. A lookup that fails is an error rather than a direct route: the
// desktop would not load the address either.
Result<ProxyRoutes> desktop_proxy_routes(std::string_view url);

// One of GLib's proxy addresses as libcurl's: "direct://" is "", "http", "https", "socks4"
// and "socks4a" keep their meaning, "socks5" lets the proxy resolve the name as GLib's does
// ("socks5h"), and "socks" is each SOCKS version GLib would try, newest first. A kind
// libcurl cannot speak gives nothing.
std::vector<std::string> curl_proxies_for(std::string_view glib_proxy);

// The origin part of an absolute address as the resolver is asked for it (scheme, host,
// port): the same answer for every path, and no user name, password or query handed to a
// PAC script.
std::string proxy_lookup_address(std::string_view url);

}  // namespace vt
