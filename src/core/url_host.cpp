// Hosts of URLs: domains (through IDNA), IPv4 and IPv6 addresses, opaque hosts, and their
// serialisation.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/url_internal.hpp"

namespace vt::url_detail {
namespace {

// URL Standard §3.2 host miscellaneous: forbidden host and domain code points.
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

// The UTS #46 processor with the URL Standard's options for a lenient (not beStrict) domain:
// CheckBidi, CheckJoiners (CONTEXTJ), nontransitional processing; no STD3 rules. ICU has no
// switch for CheckHyphens or VerifyDnsLength: it always reports those errors and
// domain_to_ascii() ignores them. One instance serves every thread: ICU's UTS #46 object is
// immutable once made.
const UIDNA* uts46() {
    struct Close {
        void operator()(UIDNA* idna) const { uidna_close(idna); }
    };
    static const std::unique_ptr<UIDNA, Close> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        if (U_FAILURE(status)) {
            if (idna != nullptr) uidna_close(idna);
            idna = nullptr;
        }
        return std::unique_ptr<UIDNA, Close>(idna);
    }();
    return instance.get();
}

// The errors UTS #46 ToASCII records that the URL Standard switches off when it is not strict:
// CheckHyphens=false (hyphens at either end or in the third and fourth places) and
// VerifyDnsLength=false (empty labels, labels over 63 bytes, names over 253 bytes).
constexpr std::uint32_t lenient_ignored_errors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

constexpr std::size_t max_idna_input = INT32_MAX / 8;

using UidnaConversion = std::int32_t (*)(const UIDNA*, const char*, std::int32_t, char*,
                                         std::int32_t, UIDNAInfo*, UErrorCode*);

struct Converted {
    std::string text;
    std::uint32_t errors = 0;
};

// Runs one of ICU's UTF-8 name conversions, growing the output once if it did not fit.
std::optional<Converted> convert(UidnaConversion conversion, std::string_view name) {
    const UIDNA* idna = uts46();
    // ICU counts in int32_t; no host comes near the limit, but a caller's input might.
    if (idna == nullptr || name.size() > max_idna_input) return std::nullopt;
    Converted out;
    out.text.resize(name.size() * 2 + 16);
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t written = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info{};
        info.size = static_cast<std::int16_t>(sizeof(UIDNAInfo));
        status = U_ZERO_ERROR;
        written =
            conversion(idna, name.data(), static_cast<std::int32_t>(name.size()), out.text.data(),
                       static_cast<std::int32_t>(out.text.size()), &info, &status);
        out.errors = info.errors;
        if (status != U_BUFFER_OVERFLOW_ERROR || written <= 0) break;
        out.text.resize(static_cast<std::size_t>(written));
    }
    if (U_FAILURE(status) || written < 0) return std::nullopt;
    out.text.resize(static_cast<std::size_t>(written));
    return out;
}

// UTS #46 ToASCII of well-formed UTF-8, with the URL Standard's lenient options.
Result<std::string> uts46_to_ascii(std::string_view domain) {
    auto ascii = convert(uidna_nameToASCII_UTF8, domain);
    if (!ascii) return fail("invalid URL: host cannot be converted");
    if ((ascii->errors & ~lenient_ignored_errors) != 0)
        return fail("invalid URL: host is not a valid internationalised domain name");
    // Without CheckHyphens, UTS #46 still refuses a label that begins with "xn--" once
    // decoded ("xn--xn--..."); this ICU reports only as a hyphen error, so when one was
    // reported the decoded labels are looked at.
    if ((ascii->errors & UIDNA_ERROR_HYPHEN_3_4) != 0) {
        auto unicode = convert(uidna_nameToUnicodeUTF8, ascii->text);
        if (!unicode) return fail("invalid URL: host cannot be converted");
        for (auto label : split(unicode->text, '.'))
            if (label.starts_with("xn--"))
                return fail("invalid URL: host is not a valid internationalised domain name");
    }
    return std::move(ascii->text);
}

// URL Standard §3.3 IDNA: domain to ASCII, with beStrict false.
Result<std::string> domain_to_ascii(std::string_view domain) {
    // An ASCII domain is only lower-cased, "xn--" labels included: browsers keep such hosts
    // as written rather than decode and revalidate them, and an origin comparison with the
    // web engine's view of a page must not disagree over one. Only a domain with a non-ASCII
    // label goes through UTS #46, which then checks every label.
    const bool ascii = std::ranges::none_of(
        domain, [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    std::string result;
    if (ascii) {
        result = ascii_lower(domain);
    } else {
        auto mapped = uts46_to_ascii(domain);
        if (!mapped) return std::unexpected(mapped.error());
        result = std::move(*mapped);
    }
    if (result.empty()) return fail("invalid URL: empty host");
    if (std::ranges::any_of(result, [](char ch) {
            return is_forbidden_domain_code_point(static_cast<unsigned char>(ch));
        }))
        return fail("invalid URL: forbidden character in host");
    return result;
}

// Values beyond 2^32 only need to be known as too large; saturating keeps huge digit
// strings from overflowing.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

// URL Standard §3.5 host parsing: the IPv4 number parser.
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
        bool ok = radix == 16   ? is_ascii_hex_digit(ch)
                  : radix == 10 ? is_ascii_digit(ch)
                                : (ch >= '0' && ch <= '7');
        if (!ok) return std::nullopt;
        value = std::min(value * radix + ascii_hex_value(ch), ipv4_number_cap);
    }
    return value;
}

// URL Standard §3.5 host parsing: the ends-in-a-number checker.
bool ends_in_a_number(std::string_view text) {
    auto parts = split(text, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

// URL Standard §3.5 host parsing: the IPv4 parser.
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

// URL Standard §3.5 host parsing: the IPv6 parser.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    auto invalid = [] { return fail("invalid URL: invalid IPv6 address"); };
    std::array<unsigned, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto c = [&]() -> int { return p < input.size() ? static_cast<unsigned char>(input[p]) : eof; };
    auto c_is_hex = [&] { return c() != eof && is_ascii_hex_digit(static_cast<char>(c())); };
    auto c_is_digit = [&] { return c() != eof && is_ascii_digit(static_cast<char>(c())); };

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
        while (length < 4 && c_is_hex()) {
            value = value * 16 + ascii_hex_value(static_cast<char>(c()));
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
                if (!c_is_digit()) return invalid();
                while (c_is_digit()) {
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

// URL Standard §3.5 host parsing: the opaque-host parser.
Result<UrlHost> parse_opaque_host(std::string_view input) {
    for (char ch : input)
        if (is_forbidden_host_code_point(static_cast<unsigned char>(ch)))
            return fail("invalid URL: forbidden character in host");
    UrlHost host;
    host.kind = input.empty() ? HostKind::empty : HostKind::opaque;
    host.text = encode_all(input, in_c0_control_set);
    return host;
}

// URL Standard §3.6 host serializing: the IPv6 serializer.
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

// URL Standard §3.5 host parsing: the host parser.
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
    // Percent-decoding can leave bytes that are not UTF-8. ICU reads each ill-formed sequence as
    // U+FFFD, as the UTF-8 decoder would, and IDNA refuses U+FFFD: no separate decoding step.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::unexpected(ascii.error());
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

}  // namespace vt::url_detail

namespace vt {

// URL Standard §3.6 host serializing.
std::string UrlHost::serialize() const {
    switch (kind) {
        case HostKind::none:
        case HostKind::empty:
            return {};
        case HostKind::ipv4:
            return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
                   std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
        case HostKind::ipv6:
            return "[" + url_detail::serialize_ipv6(ipv6) + "]";
        case HostKind::domain:
        case HostKind::opaque:
            return text;
    }
    return {};
}

}  // namespace vt
