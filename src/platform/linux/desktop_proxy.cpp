/*
 * Turns a URL into the libcurl proxy addresses GLib's default resolver picks for it.
 * desktop_proxy_routes first trims the URL to scheme, host and port with proxy_lookup_address,
 * then asks the resolver. Each answer goes through curl_proxies_for, keeping first-seen order and
 * dropping repeats.
 */
#include "platform/linux/desktop_proxy.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <memory>

#include "platform/linux/gobject_helpers.hpp"

namespace vt {

namespace {

struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct StrvFree {
    void operator()(gchar** list) const { g_strfreev(list); }
};

// Only http and https get a default port; any other scheme gives -1, which g_uri_join takes as no
// port.
int default_port(std::string_view scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

}  // namespace

std::string proxy_lookup_address(std::string_view url) {
    const std::string text(url);
    std::unique_ptr<GUri, UriUnref> parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    // Text that does not parse, or that has no host, goes to the resolver unchanged.
    if (!parsed || g_uri_get_host(parsed.get()) == nullptr) return text;
    const char* scheme = g_uri_get_scheme(parsed.get());
    int port = g_uri_get_port(parsed.get());
    if (port < 0) port = default_port(scheme);
    // GLib asks its resolver the same way for a connection of its own: scheme, host and
    // port, nothing else. (g_uri_join puts an IPv6 literal in brackets.)
    gobj::OwnedString joined(g_uri_join(G_URI_FLAGS_NONE, scheme, nullptr,
                                        g_uri_get_host(parsed.get()), port, "", nullptr, nullptr));
    return joined ? std::string(joined.get()) : text;
}

std::vector<std::string> curl_proxies_for(std::string_view glib_proxy) {
    const auto separator = glib_proxy.find("://");
    if (separator == std::string_view::npos) return {};
    std::string scheme(glib_proxy.substr(0, separator));
    std::ranges::transform(scheme, scheme.begin(), [](char c) { return g_ascii_tolower(c); });
    const std::string_view rest = glib_proxy.substr(separator);  // "://host:port"
    // A single empty string stands for the direct route.
    if (scheme == "direct") return {std::string()};
    auto as = [rest](std::string_view curl_scheme) { return std::string(curl_scheme) += rest; };
    if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a")
        return {as(scheme)};
    // GLib's SOCKS5 hands the proxy the host name rather than resolving it first.
    if (scheme == "socks5") return {as("socks5h")};
    if (scheme == "socks") return {as("socks5h"), as("socks4a"), as("socks4")};
    return {};
}

Result<ProxyRoutes> desktop_proxy_routes(std::string_view url) {
    const std::string address = proxy_lookup_address(url);
    GError* raw_error = nullptr;
    std::unique_ptr<gchar*, StrvFree> found(g_proxy_resolver_lookup(
        g_proxy_resolver_get_default(), address.c_str(), nullptr, &raw_error));
    gobj::OwnedError error(raw_error);
    if (!found)
        return fail("no proxy answer for " + address + ": " +
                    (error ? error->message : "unknown error"));
    ProxyRoutes routes;
    // The resolver's answer is a null-terminated list.
    for (gchar** proxy = found.get(); *proxy != nullptr; ++proxy)
        for (auto& route : curl_proxies_for(*proxy))
            if (std::ranges::find(routes, route) == routes.end()) routes.push_back(route);
    // This is reached only when every answer was a kind libcurl cannot use.
    if (routes.empty()) return fail("no proxy the shell can use for " + address);
    return routes;
}

}  // namespace vt
