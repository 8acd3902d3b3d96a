#include "core/url.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vt {
namespace {

constexpr int eof = -1;

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> port;
};

constexpr std::array<SpecialScheme, 6> special_schemes{
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

bool is_special_scheme(std::string_view scheme) {
    return std::ranges::any_of(special_schemes,
                               [&](const SpecialScheme& s) { return s.name == scheme; });
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(int c) {
    return is_alpha(c) || is_digit(c);
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

unsigned hex_value(int c) {
    if (is_digit(c)) return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// Percent-encode sets, as predicates over one byte. Every byte of a non-ASCII code
// point is above 0x7E, so encoding byte by byte equals the code-point definition.
bool in_c0_control_set(unsigned char b) {
    return b < 0x20 || b > 0x7E;
}
bool in_fragment_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b) {
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) {
    return in_query_set(b) || b == '\'';
}
bool in_path_set(unsigned char b) {
    return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b) {
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
           (b >= '[' && b <= '^') || b == '|';
}

template <class InSet>
void append_encoded(std::string& out, char ch, InSet in_set) {
    static constexpr std::string_view digits = "0123456789ABCDEF";
    auto b = static_cast<unsigned char>(ch);
    if (!in_set(b)) {
        out += ch;
        return;
    }
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xF];
}

template <class InSet>
std::string encode_all(std::string_view text, InSet in_set) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) append_encoded(out, ch, in_set);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Ill-formed UTF-8 becomes U+FFFD exactly as the Encoding Standard's UTF-8 decoder
// replaces it (one replacement per maximal ill-formed prefix), so that what we percent-
// encode is what a browser would have encoded after decoding the same bytes.
std::string replace_invalid_utf8(std::string_view in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += in[i++];
            continue;
        }
        int needed = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            needed = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            needed = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            needed = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int seen = 0;
        while (seen < needed && j < in.size()) {
            auto next = static_cast<unsigned char>(in[j]);
            if (next < low || next > high) break;
            low = 0x80;
            high = 0xBF;
            ++j;
            ++seen;
        }
        if (seen == needed)
            out.append(in.substr(i, j - i));
        else
            out += replacement;  // the byte that broke the sequence is read again
        i = j;
    }
    return out;
}

bool is_c0_control_or_space(char ch) {
    return static_cast<unsigned char>(ch) <= 0x20;
}
bool is_tab_or_newline(char ch) {
    return ch == '\t' || ch == '\n' || ch == '\r';
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot_segment(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_forbidden_host_code_point(unsigned char b) {
    using namespace std::string_view_literals;
    static constexpr auto forbidden = "\0\t\n\r #/:<>?@[\\]^|"sv;
    return forbidden.find(static_cast<char>(b)) != std::string_view::npos;
}
bool is_forbidden_domain_code_point(unsigned char b) {
    return is_forbidden_host_code_point(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Values beyond 2^32 only need to be known as too large; saturating keeps huge digit
// strings from overflowing.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char ch : text) {
        bool ok =
            radix == 16 ? is_hex(ch) : (radix == 10 ? is_digit(ch) : (ch >= '0' && ch <= '7'));
        if (!ok) return std::nullopt;
        value = std::min(value * radix + hex_value(ch), ipv4_number_cap);
    }
    return value;
}

bool ends_in_a_number(std::string_view text) {
    auto parts = split(text, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, [](char ch) { return is_digit(ch); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split(text, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid URL: IPv4 address with too many parts");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return fail("invalid URL: invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid URL: IPv4 address part out of range");
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid URL: IPv4 address out of range");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    auto invalid = [] { return fail("invalid URL: invalid IPv6 address"); };
    std::array<unsigned, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto c = [&]() -> int { return p < input.size() ? static_cast<unsigned char>(input[p]) : eof; };

    if (c() == ':') {
        if (p + 1 >= input.size() || input[p + 1] != ':') return invalid();
        p += 2;
        compress = ++piece;
    }
    while (c() != eof) {
        if (piece == 8) return invalid();
        if (c() == ':') {
            if (compress) return invalid();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(c())) {
            value = value * 16 + hex_value(c());
            ++p;
            ++length;
        }
        if (c() == '.') {
            if (length == 0) return invalid();
            p -= length;
            if (piece > 6) return invalid();
            int numbers_seen = 0;
            while (c() != eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return invalid();
                }
                if (!is_digit(c())) return invalid();
                while (is_digit(c())) {
                    auto number = static_cast<unsigned>(c() - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return invalid();
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return invalid();
                    ++p;
                }
                address[piece] = address[piece] * 0x100 + *ipv4_piece;
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return invalid();
            break;
        }
        if (c() == ':') {
            ++p;
            if (c() == eof) return invalid();
        } else if (c() != eof) {
            return invalid();
        }
        address[piece] = value;
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid();
    }
    std::array<std::uint16_t, 8> result{};
    for (std::size_t i = 0; i < 8; ++i) result[i] = static_cast<std::uint16_t>(address[i]);
    return result;
}

// Without IDNA only the ASCII fast path of domain-to-ASCII is available: it is exactly
// ASCII lower-casing, valid when the domain is ASCII and has no "xn--" label. Anything
// else would need UTS #46 processing, so it is refused instead of guessed.
Result<std::string> domain_to_ascii(std::string_view domain) {
    if (std::ranges::any_of(domain, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
        return fail("invalid URL: non-ASCII host names are not supported");
    std::string ascii(domain);
    std::ranges::transform(ascii, ascii.begin(), lower);
    for (auto label : split(ascii, '.'))
        if (label.starts_with("xn--"))
            return fail("invalid URL: punycode (xn--) host labels are not supported");
    if (ascii.empty()) return fail("invalid URL: empty host");
    return ascii;
}

Result<UrlHost> parse_opaque_host(std::string_view input) {
    for (char ch : input)
        if (is_forbidden_host_code_point(static_cast<unsigned char>(ch)))
            return fail("invalid URL: forbidden character in host");
    UrlHost host;
    host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
    host.text = encode_all(input, in_c0_control_set);
    return host;
}

Result<UrlHost> parse_host(std::string_view input, bool is_opaque) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2)
            return fail("invalid URL: unclosed IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        UrlHost host;
        host.kind = HostKind::ipv6;
        host.ipv6 = *address;
        return host;
    }
    if (is_opaque) return parse_opaque_host(input);
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::unexpected(ascii.error());
    for (char ch : *ascii)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch)))
            return fail("invalid URL: forbidden character in host");
    UrlHost host;
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::unexpected(ipv4.error());
        host.kind = HostKind::ipv4;
        host.ipv4 = *ipv4;
        return host;
    }
    host.kind = HostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0) ++end;
        if (end - i > best) {
            best = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        unsigned value = address[i];
        do {
            hex.insert(hex.begin(), digits[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    for (const auto& s : special_schemes)
        if (s.name == scheme) return s.port;
    return std::nullopt;
}

std::string UrlHost::serialize() const {
    switch (kind) {
        case HostKind::none:
        case HostKind::empty:
            return {};
        case HostKind::ipv4:
            return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
                   std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
        case HostKind::ipv6:
            return "[" + serialize_ipv6(ipv6) + "]";
        case HostKind::domain:
        case HostKind::opaque:
            return text;
    }
    return {};
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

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

namespace detail {

class UrlParser {
public:
    UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

    Result<Url> run() {
        for (;;) {
            if (auto step = run_state(at(pointer_)); !step) return std::unexpected(step.error());
            if (pointer_ >= size()) break;
            ++pointer_;
        }
        return std::move(url_);
    }

private:
    enum class State {
        scheme_start,
        scheme,
        no_scheme,
        special_relative_or_authority,
        path_or_authority,
        relative,
        relative_slash,
        special_authority_slashes,
        special_authority_ignore_slashes,
        authority,
        host,
        port,
        file,
        file_slash,
        file_host,
        path_start,
        path,
        opaque_path,
        query,
        fragment,
    };

    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
    int at(std::ptrdiff_t i) const {
        return i >= 0 && i < size()
                   ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                   : eof;
    }
    // The input after the current code point.
    std::string_view remaining() const {
        auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
    }
    // The input from the current code point on.
    std::string_view rest() const {
        auto here = static_cast<std::size_t>(pointer_);
        return here < input_.size() ? std::string_view(input_).substr(here) : std::string_view();
    }
    bool special() const { return is_special_scheme(url_.scheme_); }
    bool ends_segment(int c) const { return c == '/' || (special() && c == '\\'); }

    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty()) path.pop_back();
    }

    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    Status run_state(int c) {
        switch (state_) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer_ += lower(static_cast<char>(c));
                    state_ = State::scheme;
                } else {
                    state_ = State::no_scheme;
                    --pointer_;
                }
                return ok();

            case State::scheme:
                if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer_ += lower(static_cast<char>(c));
                } else if (c == ':') {
                    url_.scheme_ = std::exchange(buffer_, {});
                    if (url_.scheme_ == "file") {
                        state_ = State::file;
                    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
                        state_ = State::special_relative_or_authority;
                    } else if (special()) {
                        state_ = State::special_authority_slashes;
                    } else if (remaining().starts_with('/')) {
                        state_ = State::path_or_authority;
                        ++pointer_;
                    } else {
                        url_.opaque_path_ = std::string();
                        state_ = State::opaque_path;
                    }
                } else {
                    buffer_.clear();
                    state_ = State::no_scheme;
                    pointer_ = -1;
                }
                return ok();

            case State::no_scheme:
                if (!base_ || (base_->has_opaque_path() && c != '#'))
                    return fail("invalid URL: relative URL without a usable base");
                if (base_->has_opaque_path()) {
                    url_.scheme_ = base_->scheme_;
                    url_.opaque_path_ = base_->opaque_path_;
                    url_.query_ = base_->query_;
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else {
                    state_ = base_->scheme_ == "file" ? State::file : State::relative;
                    --pointer_;
                }
                return ok();

            case State::special_relative_or_authority:
                if (c == '/' && remaining().starts_with('/')) {
                    state_ = State::special_authority_ignore_slashes;
                    ++pointer_;
                } else {
                    state_ = State::relative;
                    --pointer_;
                }
                return ok();

            case State::path_or_authority:
                if (c == '/') {
                    state_ = State::authority;
                } else {
                    state_ = State::path;
                    --pointer_;
                }
                return ok();

            case State::relative:
                url_.scheme_ = base_->scheme_;
                if (c == '/' || (special() && c == '\\')) {
                    state_ = State::relative_slash;
                } else {
                    copy_authority_from_base();
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    } else if (c != eof) {
                        url_.query_.reset();
                        shorten_path();
                        state_ = State::path;
                        --pointer_;
                    }
                }
                return ok();

            case State::relative_slash:
                if (special() && (c == '/' || c == '\\')) {
                    state_ = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    state_ = State::authority;
                } else {
                    copy_authority_from_base();
                    state_ = State::path;
                    --pointer_;
                }
                return ok();

            case State::special_authority_slashes:
                state_ = State::special_authority_ignore_slashes;
                if (c == '/' && remaining().starts_with('/'))
                    ++pointer_;
                else
                    --pointer_;
                return ok();

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state_ = State::authority;
                    --pointer_;
                }
                return ok();

            case State::authority:
                if (c == '@') {
                    if (at_sign_seen_) buffer_.insert(0, "%40");
                    at_sign_seen_ = true;
                    for (char ch : buffer_) {
                        if (ch == ':' && !password_token_seen_) {
                            password_token_seen_ = true;
                            continue;
                        }
                        append_encoded(password_token_seen_ ? url_.password_ : url_.username_, ch,
                                       in_userinfo_set);
                    }
                    buffer_.clear();
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    if (at_sign_seen_ && buffer_.empty())
                        return fail("invalid URL: credentials without a host");
                    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                    buffer_.clear();
                    state_ = State::host;
                } else {
                    buffer_ += static_cast<char>(c);
                }
                return ok();

            case State::host:
                if (c == ':' && !inside_brackets_) {
                    if (buffer_.empty()) return fail("invalid URL: missing host");
                    auto host = parse_host(buffer_, !special());
                    if (!host) return std::unexpected(host.error());
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::port;
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    --pointer_;
                    if (special() && buffer_.empty()) return fail("invalid URL: missing host");
                    auto host = parse_host(buffer_, !special());
                    if (!host) return std::unexpected(host.error());
                    url_.host_ = std::move(*host);
                    buffer_.clear();
                    state_ = State::path_start;
                } else {
                    if (c == '[') inside_brackets_ = true;
                    if (c == ']') inside_brackets_ = false;
                    buffer_ += static_cast<char>(c);
                }
                return ok();

            case State::port:
                if (is_digit(c)) {
                    buffer_ += static_cast<char>(c);
                } else if (c == eof || c == '/' || c == '?' || c == '#' ||
                           (special() && c == '\\')) {
                    if (!buffer_.empty()) {
                        unsigned long port = 0;
                        for (char digit : buffer_) {
                            port = port * 10 + static_cast<unsigned long>(digit - '0');
                            if (port > 65535) return fail("invalid URL: port out of range");
                        }
                        auto value = static_cast<std::uint16_t>(port);
                        if (default_port(url_.scheme_) == value)
                            url_.port_.reset();
                        else
                            url_.port_ = value;
                        buffer_.clear();
                    }
                    state_ = State::path_start;
                    --pointer_;
                } else {
                    return fail("invalid URL: invalid port");
                }
                return ok();

            case State::file:
                url_.scheme_ = "file";
                url_.host_ = UrlHost{HostKind::empty, {}, 0, {}};
                if (c == '/' || c == '\\') {
                    state_ = State::file_slash;
                } else if (base_ && base_->scheme_ == "file") {
                    url_.host_ = base_->host_;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = std::string();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    } else if (c != eof) {
                        url_.query_.reset();
                        if (!starts_with_windows_drive_letter(rest()))
                            shorten_path();
                        else
                            url_.path_.clear();
                        state_ = State::path;
                        --pointer_;
                    }
                } else {
                    state_ = State::path;
                    --pointer_;
                }
                return ok();

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state_ = State::file_host;
                } else {
                    if (base_ && base_->scheme_ == "file") {
                        url_.host_ = base_->host_;
                        if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
                            is_normalized_windows_drive_letter(base_->path_[0]))
                            url_.path_.push_back(base_->path_[0]);
                    }
                    state_ = State::path;
                    --pointer_;
                }
                return ok();

            case State::file_host:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer_;
                    if (is_windows_drive_letter(buffer_)) {
                        // "file://C:/" names a drive, not a host: the buffer is kept and
                        // becomes the first path segment.
                        state_ = State::path;
                    } else if (buffer_.empty()) {
                        url_.host_ = UrlHost{HostKind::empty, {}, 0, {}};
                        state_ = State::path_start;
                    } else {
                        auto host = parse_host(buffer_, !special());
                        if (!host) return std::unexpected(host.error());
                        if (host->kind == HostKind::domain && host->text == "localhost")
                            host = UrlHost{HostKind::empty, {}, 0, {}};
                        url_.host_ = std::move(*host);
                        buffer_.clear();
                        state_ = State::path_start;
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                return ok();

            case State::path_start:
                if (special()) {
                    state_ = State::path;
                    if (c != '/' && c != '\\') --pointer_;
                } else if (c == '?') {
                    url_.query_ = std::string();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else if (c != eof) {
                    state_ = State::path;
                    if (c != '/') --pointer_;
                }
                return ok();

            case State::path:
                if (c == eof || ends_segment(c) || c == '?' || c == '#') {
                    if (is_double_dot_segment(buffer_)) {
                        shorten_path();
                        if (!ends_segment(c)) url_.path_.emplace_back();
                    } else if (is_single_dot_segment(buffer_)) {
                        if (!ends_segment(c)) url_.path_.emplace_back();
                    } else {
                        if (url_.scheme_ == "file" && url_.path_.empty() &&
                            is_windows_drive_letter(buffer_))
                            buffer_[1] = ':';
                        url_.path_.push_back(buffer_);
                    }
                    buffer_.clear();
                    if (c == '?') {
                        url_.query_ = std::string();
                        state_ = State::query;
                    } else if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    }
                } else {
                    append_encoded(buffer_, static_cast<char>(c), in_path_set);
                }
                return ok();

            case State::opaque_path:
                if (c == '?') {
                    url_.query_ = std::string();
                    state_ = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state_ = State::fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded so that it
                    // survives their later removal.
                    auto next = remaining();
                    *url_.opaque_path_ +=
                        next.starts_with('?') || next.starts_with('#') ? "%20" : " ";
                } else if (c != eof) {
                    append_encoded(*url_.opaque_path_, static_cast<char>(c), in_c0_control_set);
                }
                return ok();

            case State::query:
                if (c == '#' || c == eof) {
                    if (special())
                        *url_.query_ += encode_all(buffer_, in_special_query_set);
                    else
                        *url_.query_ += encode_all(buffer_, in_query_set);
                    buffer_.clear();
                    if (c == '#') {
                        url_.fragment_ = std::string();
                        state_ = State::fragment;
                    }
                } else {
                    buffer_ += static_cast<char>(c);
                }
                return ok();

            case State::fragment:
                if (c != eof)
                    append_encoded(*url_.fragment_, static_cast<char>(c), in_fragment_set);
                return ok();
        }
        return ok();
    }

    std::string input_;
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    std::ptrdiff_t pointer_ = 0;
};

}  // namespace detail

Result<Url> parse_url(std::string_view input, const Url* base) {
    // Decode first: removing a tab must not join two stray bytes into a valid sequence.
    std::string decoded = replace_invalid_utf8(input);
    std::string_view text = decoded;
    while (!text.empty() && is_c0_control_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_control_or_space(text.back())) text.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char ch : text)
        if (!is_tab_or_newline(ch)) cleaned += ch;
    return detail::UrlParser(std::move(cleaned), base).run();
}

}  // namespace vt
