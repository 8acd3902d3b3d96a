// The URL record: its string parts, serialisation, origin and the special schemes' default ports.
// Parsing lives in url_parser.cpp, hosts in url_host.cpp.
#include "core/url.hpp"

#include <algorithm>

#include "core/url_internal.hpp"

namespace vt {
namespace {

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> port;
};

// URL Standard §4.2 URL miscellaneous: the special schemes and their default ports.
constexpr std::array<SpecialScheme, 6> special_schemes{
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

}  // namespace

bool url_detail::is_special_scheme(std::string_view scheme) {
    return std::ranges::any_of(special_schemes,
                               [&](const SpecialScheme& s) { return s.name == scheme; });
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    for (const auto& s : special_schemes)
        if (s.name == scheme) return s.port;
    return std::nullopt;
}

bool Url::is_special() const {
    return url_detail::is_special_scheme(scheme_);
}

// URL Standard §4.5 URL serializing.
std::string Url::serialize(bool exclude_fragment) const {
    std::string out = scheme_ + ":";
    if (host_.kind != HostKind::none) {
        out += "//";
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out += '@';
        }
        out += host_.serialize();
        if (port_) out += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Without this, a path starting with an empty segment would read back as a host.
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (!exclude_fragment && fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::host() const {
    if (host_.kind == HostKind::none) return {};
    if (!port_) return host_.serialize();
    return host_.serialize() + ":" + std::to_string(*port_);
}

std::string Url::port() const {
    return port_ ? std::to_string(*port_) : std::string();
}

// URL Standard §4.5 URL serializing: the URL path serializer.
std::string Url::pathname() const {
    if (opaque_path_) return *opaque_path_;
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

// URL Standard §4.7 origin, serialised as the HTML Standard's ASCII serialisation of an origin.
std::string Url::origin() const {
    if (scheme_ == "blob") {
        // A blob URL's origin is the origin of the URL it wraps, for http(s) only; file
        // origins are opaque anyway.
        auto inner = parse_url(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https"))
            return inner->origin();
        return "null";
    }
    if (scheme_ == "file" || !is_special()) return "null";
    std::string out = scheme_ + "://" + host_.serialize();
    if (port_) out += ":" + std::to_string(*port_);
    return out;
}

}  // namespace vt
