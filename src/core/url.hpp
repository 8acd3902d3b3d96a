// Core: URL parsing and serialisation with the WHATWG URL Standard's semantics, written
// as its state machine. Domains go through IDNA (ICU's UTS #46 processing, as browsers do):
// a domain with a non-ASCII label, raw or percent-encoded, is mapped to its "xn--" form and
// refused when any label is not a valid name; an ASCII domain is only lower-cased. Origins
// serialise the way every origin comparison expects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vt {

enum class HostKind { none, empty, domain, ipv4, ipv6, opaque };

struct UrlHost {
    HostKind kind = HostKind::none;
    std::string text;  // domain (lower-case ASCII) or opaque host (percent-encoded)
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};

    // "" for none and empty; dotted quad; "[...]" with the longest zero run compressed.
    std::string serialize() const;
    friend bool operator==(const UrlHost&, const UrlHost&) = default;
};

namespace url_detail {
class UrlParser;
}

// A parsed URL record. The record parts come first; the rest are the string parts a
// browser's URL object shows (href, protocol, ... hash) and the origin.
class Url {
public:
    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    const UrlHost& host_record() const { return host_; }
    HostKind host_kind() const { return host_.kind; }
    std::optional<std::uint16_t> port_number() const { return port_; }
    bool has_opaque_path() const { return opaque_path_.has_value(); }
    // Empty for an opaque path.
    const std::vector<std::string>& path_segments() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool is_special() const;

    std::string serialize(bool exclude_fragment = false) const;

    std::string href() const { return serialize(); }
    std::string protocol() const { return scheme_ + ":"; }
    std::string host() const;
    std::string hostname() const { return host_.serialize(); }
    std::string port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
    // ASCII serialisation of the origin: "null" for an opaque origin, otherwise scheme
    // "://" host, plus ":" port only when the port is not the scheme's default.
    std::string origin() const;

    friend bool operator==(const Url&, const Url&) = default;

private:
    friend class url_detail::UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    UrlHost host_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;
    std::optional<std::string> opaque_path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses `input` (UTF-8) against an optional base URL. Ill-formed UTF-8 sequences are
// read as U+FFFD, as a browser decoding the same bytes would, and so percent-encode as
// %EF%BF%BD where they survive into the URL.
[[nodiscard]] Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Default port of a special scheme; nullopt for file and for non-special schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vt
