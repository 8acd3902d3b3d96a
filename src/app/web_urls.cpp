#include "app/web_urls.hpp"

#include <algorithm>

#include "config/settings.hpp"

namespace vt {
namespace {

Result<Url> parse_web_origin() {
    auto parsed = parse_url(config::web_origin);
    if (!parsed)
        return fail("the web application origin \"" + std::string(config::web_origin) +
                    "\" is not a valid URL: " + parsed.error());
    if (parsed->origin() == "null")
        return fail("the web application origin \"" + std::string(config::web_origin) +
                    "\" has no http or https origin");
    return parsed;
}

// Parsed once: the setting is fixed at build time and is compared on every script
// delivery and every command.
const Result<Url>& cached_web_origin() {
    static const Result<Url> parsed = parse_web_origin();
    return parsed;
}

Result<Url> join(const Result<Url>& base, std::string_view path) {
    if (!base) return std::unexpected(base.error());
    return parse_url(path, &*base);
}

}  // namespace

Result<Url> web_origin() {
    return cached_web_origin();
}

Result<Url> app_url() {
    return join(web_origin(), "/app");
}

Result<Url> heads_url() {
    return join(app_url(), "/app/heads");
}

std::string builtin_index_url() {
    return std::string(builtin_scheme) + "://" + std::string(builtin_scheme_host) + "/index.html";
}

bool is_web_origin(const Url& url) {
    const auto& origin = cached_web_origin();
    return origin && url.origin() == origin->origin();
}

bool is_builtin_origin(const Url& url) {
    // The custom scheme is not special, so its origin is opaque and cannot be compared
    // as text: compare its scheme, host and port instead.
    return url.scheme() == builtin_scheme && url.host_kind() == HostKind::opaque &&
           url.hostname() == builtin_scheme_host && !url.port_number();
}

bool is_allowed_navigation(const Url& url) {
    if (is_web_origin(url) || is_builtin_origin(url)) return true;
    if (url.href() == "about:blank") return true;
    std::string origin = url.origin();
    if (origin == "null") return false;
    return std::ranges::any_of(config::sign_in_origins, [&](std::string_view sign_in) {
        auto parsed = parse_url(sign_in);
        return parsed && parsed->origin() == origin;
    });
}

}  // namespace vt
