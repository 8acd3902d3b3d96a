#include "updates/update_channel.hpp"

#include <charconv>

namespace vt {

namespace {

struct HostSetting {
    std::string_view host;              // as a parsed URL serialises it
    std::optional<std::uint16_t> port;  // only development settings name one
};

HostSetting split_host_setting(std::string_view setting) {
    // "[::1]:8443", "localhost:47443" or a plain name; the build settings checker has
    // already refused anything else.
    const auto bracket = setting.rfind(']');
    const auto colon = setting.rfind(':');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
        return {setting, std::nullopt};
    std::uint16_t port = 0;
    const auto digits = setting.substr(colon + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc{} || end != digits.data() + digits.size())
        return {setting, std::nullopt};
    return {setting.substr(0, colon), port};
}

// The text as the URL parser reads it: without leading and trailing C0 controls and
// blanks, and without any tab or line break inside.
std::string as_parser_reads(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// Whether the text writes a port, even one the parser drops as the scheme's default
// (":443"). For a special scheme the parser skips any slashes after "https:", and the
// authority ends at the first "/", "?" or "#" (a backslash never gets this far).
bool writes_a_port(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto rest = text.substr(colon + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (const auto bracket = authority.rfind(']'); bracket != std::string_view::npos)
        authority.remove_prefix(bracket + 1);
    return authority.find(':') != std::string_view::npos;
}

bool has_dot_dot_or_percent(std::string_view text) {
    return text.find("..") != std::string_view::npos || text.find('%') != std::string_view::npos;
}

}  // namespace

const Version& running_version() {
    static const Version version = [] {
        auto parsed = parse_version(config::build_version());
        if (!parsed) must_succeed(fail("not a semantic version"), "the build's version");
        return parsed.value_or(Version{});
    }();
    return version;
}

std::optional<UpdateTarget> target_from_name(std::string_view name) {
    if (name == "production") return UpdateTarget::production;
    if (name == "staging") return UpdateTarget::staging;
    return std::nullopt;
}

std::string_view channel_prefix(UpdateTarget target) {
    return target == UpdateTarget::staging ? "/talk/desktop-staging/" : "/talk/desktop/";
}

std::string ring_path(UpdateTarget target, ReleaseRing ring) {
    std::string path(channel_prefix(target));
    path.append(to_string(ring));
    path.push_back('/');
    return path;
}

std::string manifest_url(UpdateTarget target, ReleaseRing ring, std::string_view host) {
    std::string url = "https://";
    url.append(host);
    url.append(ring_path(target, ring));
    url.append("latest.json");
    return url;
}

std::expected<Url, RefusalCode> check_download_url(std::string_view text, UpdateTarget target,
                                                   ReleaseRing ring, std::string_view host) {
    const auto refused = std::unexpected(RefusalCode::untrusted_origin);
    if (text.find('\\') != std::string_view::npos) return refused;
    auto url = parse_url(text);
    if (!url) return refused;
    if (url->scheme() != "https") return refused;

    const HostSetting expected = split_host_setting(host);
    if (url->hostname() != expected.host) return refused;
    const std::string read = as_parser_reads(text);
    if (expected.port) {
        if (url->port_number() != expected.port) return refused;
    } else if (url->port_number() || writes_a_port(read)) {
        return refused;
    }
    if (!url->username().empty() || !url->password().empty()) return refused;
    if (url->query() || url->fragment()) return refused;

    const std::string path = url->pathname();
    if (!path.starts_with(ring_path(target, ring))) return refused;
    // The parser resolves "." and ".." segments (also written "%2e"), so the path it
    // hands back can look clean when the address was not; both are checked.
    if (has_dot_dot_or_percent(path) || has_dot_dot_or_percent(read)) return refused;
    return std::move(*url);
}

}  // namespace vt
