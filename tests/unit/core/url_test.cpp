#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/url.hpp"

namespace vt {
namespace {

std::filesystem::path testdata_folder() {
    const char* from_env = std::getenv("VT_SHARED_TESTDATA");
    return from_env && *from_env ? std::filesystem::path(from_env)
                                 : std::filesystem::path("/work/shared/testdata");
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

bool is_hex_digit(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
            is_hex_digit(text[i + 2])) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A rough reading of the host an input names itself (after a scheme of a special
// kind, or after "//"); empty when the input takes its host from the base.
std::string host_text_of(std::string_view input) {
    std::string text;
    for (char ch : input)
        if (ch != '\t' && ch != '\n' && ch != '\r') text += ch;
    std::size_t pos = 0;
    while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= 0x20) ++pos;
    if (pos == text.size()) return {};
    std::size_t colon = text.find(':', pos);
    std::size_t scheme_end = text.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.", pos);
    bool has_scheme = colon != std::string::npos && scheme_end == colon && colon > pos;
    std::string scheme = has_scheme ? lower_ascii(text.substr(pos, colon - pos)) : "";
    bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                   scheme == "ftp" || scheme == "file";
    std::size_t start = has_scheme ? colon + 1 : pos;
    std::string_view after(text);
    after.remove_prefix(start);
    bool slashes = after.size() >= 2 && (after[0] == '/' || after[0] == '\\') &&
                   (after[1] == '/' || after[1] == '\\');
    if (!(has_scheme && special) && !slashes) return {};
    std::size_t host_start = text.find_first_not_of("/\\", start);
    if (host_start == std::string::npos) return {};
    std::size_t host_end = text.find_first_of("/\\?#", host_start);
    std::string authority = text.substr(
        host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
    std::size_t at = authority.rfind('@');
    return at == std::string::npos ? authority : authority.substr(at + 1);
}

// True when parsing as a browser does would need IDNA: a non-ASCII host (raw or
// percent-encoded) or a punycode label.
bool needs_idna(std::string_view host) {
    std::string decoded = lower_ascii(percent_decoded(host));
    for (char ch : decoded)
        if (static_cast<unsigned char>(ch) >= 0x80) return true;
    std::size_t start = 0;
    for (;;) {
        if (std::string_view(decoded).substr(start).starts_with("xn--")) return true;
        start = decoded.find('.', start);
        if (start == std::string::npos) return false;
        ++start;
    }
}

std::string quoted(const nlohmann::json& value) {
    return value.is_null() ? "null" : value.dump();
}

struct TableCounts {
    int exact = 0;
    int idna_refused = 0;
    std::vector<std::string> wrong;
};

std::string mismatch(const nlohmann::json& expected, const Result<Url>& got) {
    if (expected.value("failure", false))
        return got ? "parsed to " + nlohmann::json(got->href()).dump() + ", expected failure" : "";
    if (!got) return "failed (" + got.error() + ")";
    const std::pair<const char*, std::string> parts[] = {
        {"href", got->href()},         {"origin", got->origin()},     {"protocol", got->protocol()},
        {"username", got->username()}, {"password", got->password()}, {"host", got->host()},
        {"hostname", got->hostname()}, {"port", got->port()},         {"pathname", got->pathname()},
        {"search", got->search()},     {"hash", got->hash()}};
    std::string out;
    for (const auto& [key, value] : parts) {
        if (!expected.contains(key)) continue;
        if (expected[key].get<std::string>() != value)
            out += std::string(key) + " " + nlohmann::json(value).dump() + " != expected " +
                   expected[key].dump() + "; ";
    }
    return out;
}

TEST(UrlTable, MatchesWebPlatformTests) {
    auto path = testdata_folder() / "urltestdata.json";
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "URL test table not found at " << path
                      << " (set VT_SHARED_TESTDATA to the folder holding urltestdata.json)";
    nlohmann::json table;
    try {
        table = nlohmann::json::parse(file);
    } catch (const nlohmann::json::exception& e) {
        FAIL() << path << " is not valid JSON: " << e.what();
    }
    ASSERT_TRUE(table.is_array());

    TableCounts counts;
    for (const auto& test : table) {
        if (!test.is_object()) continue;  // strings are comments
        auto input = test.at("input").get<std::string>();
        Result<Url> got = fail("base did not parse");
        Result<Url> base = fail("no base");
        if (test.at("base").is_null()) {
            got = parse_url(input);
        } else {
            base = parse_url(test.at("base").get<std::string>());
            if (base) got = parse_url(input, &*base);
        }
        std::string problem = mismatch(test, got);
        if (problem.empty()) {
            ++counts.exact;
            // Serialisation must be stable: the href reads back as itself.
            if (got) {
                auto again = parse_url(got->href());
                if (!again || again->href() != got->href())
                    counts.wrong.push_back("input " + quoted(test["input"]) +
                                           ": href does not parse back to itself");
            }
            continue;
        }
        // Without IDNA, a host that needs it must be refused, never parsed differently.
        std::string host = host_text_of(input);
        if (host.empty() && base) host = base->hostname();
        bool idna = needs_idna(host) ||
                    (test.contains("hostname") && needs_idna(test["hostname"].get<std::string>()));
        if (idna && !got) {
            ++counts.idna_refused;
            continue;
        }
        counts.wrong.push_back("input " + quoted(test["input"]) + " base " + quoted(test["base"]) +
                               ": " + problem);
    }

    std::cout << "[url table] " << counts.exact << " passed exactly, " << counts.idna_refused
              << " IDNA cases refused as allowed, " << counts.wrong.size() << " wrong\n";
    RecordProperty("exact", counts.exact);
    RecordProperty("idna_refused", counts.idna_refused);
    EXPECT_GT(counts.exact, 0);
    std::ostringstream first;
    for (std::size_t i = 0; i < counts.wrong.size() && i < 25; ++i)
        first << counts.wrong[i] << "\n";
    EXPECT_TRUE(counts.wrong.empty()) << counts.wrong.size() << " wrong cases, first ones:\n"
                                      << first.str();
}

// The table is valid UTF-8 JSON, so it cannot carry stray bytes. They must come out as
// U+FFFD (%EF%BF%BD), one per maximal ill-formed sequence, as a browser decodes them.
TEST(UrlParse, IllFormedUtf8BecomesReplacementCharacters) {
    constexpr std::string_view fffd = "%EF%BF%BD";
    auto times = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += fffd;
        return out;
    };
    struct Case {
        std::string_view input;
        std::string pathname;
    };
    for (const auto& [input, pathname] : std::initializer_list<Case>{
             {"http://h/\xFF", "/" + times(1)},
             {"http://h/a\xC3", "/a" + times(1)},            // truncated at the end
             {"http://h/\xC3(", "/" + times(1) + "("},       // broken by an ASCII byte
             {"http://h/\xC0\xAF", "/" + times(2)},          // overlong form
             {"http://h/\xED\xA0\x80", "/" + times(3)},      // encoded surrogate
             {"http://h/\xF0\x9F\x98", "/" + times(1)},      // one replacement for the prefix
             {"http://h/\xF4\x90\x80\x80", "/" + times(4)},  // above U+10FFFF
             {"http://h/\xC3\t\xA9", "/" + times(2)},        // a tab does not join the halves
             {"http://h/\xC3\xA9\xE2\x82\xAC", "/%C3%A9%E2%82%AC"},  // well-formed stays as is
         }) {
        SCOPED_TRACE(testing::PrintToString(std::string(input)));
        auto url = parse_url(input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->pathname(), pathname);
    }
    EXPECT_FALSE(
        parse_url("http://ex\xFF"
                  "ample.com/"));
}

// Without IDNA a host that needs it is refused; hosts that do not need it still parse.
TEST(UrlParse, HostsThatNeedIdnaAreRefused) {
    for (std::string_view input :
         {"http://exa\xC3\xA1mple.com/", "https://exa%C3%A1mple.com/", "http://xn--nxasmq6b.com/",
          "http://www.XN--nxasmq6b.com/", "http://a.xn--/", "ws://%78n--abc.example/",
          "file://xn--abc/share"}) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(parse_url(input));
    }
    struct Case {
        std::string_view input;
        std::string_view hostname;
    };
    for (auto [input, hostname] : std::initializer_list<Case>{
             {"http://EXAMPLE.com/", "example.com"},
             {"http://axn--b.example/", "axn--b.example"},
             {"http://x-n--b.example/", "x-n--b.example"},
             {"sc://xn--abc/", "xn--abc"},  // opaque hosts take no IDNA
             {"sc://exa\xC3\xA1mple/", "exa%C3%A1mple"},
         }) {
        SCOPED_TRACE(input);
        auto url = parse_url(input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->hostname(), hostname);
    }
}

// Numbers far beyond 32 or 16 bits must be refused, not wrapped into a small value.
TEST(UrlParse, HugeNumbersDoNotWrap) {
    for (std::string_view input :
         {"http://18446744073709551617/", "http://0x10000000000000001/",
          "http://1.2.3.0x10000000000000001/", "http://0400000000000000000000001/",
          "http://[::1]:18446744073709551696/", "http://h:18446744073709551696/"}) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(parse_url(input));
    }
}

// The table checks only the string parts; callers also read the record.
TEST(UrlParse, RecordParts) {
    struct Case {
        std::string_view input;
        HostKind kind;
        std::optional<std::uint16_t> port;
        std::vector<std::string> segments;
        bool opaque_path;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"http://[::1]:8080/a/b", HostKind::ipv6, 8080, {"a", "b"}, false},
             {"https://h:443/", HostKind::domain, std::nullopt, {""}, false},
             {"http://0x7f.1/", HostKind::ipv4, std::nullopt, {""}, false},
             {"vellumtide://localhost", HostKind::opaque, std::nullopt, {}, false},
             {"sc:///x", HostKind::empty, std::nullopt, {"x"}, false},
             {"file://localhost/c:/x", HostKind::empty, std::nullopt, {"c:", "x"}, false},
             {"sc:/x", HostKind::none, std::nullopt, {"x"}, false},
             {"mailto:a@b", HostKind::none, std::nullopt, {}, true},
         }) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->host_kind(), c.kind);
        EXPECT_EQ(url->port_number(), c.port);
        EXPECT_EQ(url->path_segments(), c.segments);
        EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
    }
    EXPECT_EQ(parse_url("http://0x7f.1/")->host_record().ipv4, 0x7F000001u);
}

}  // namespace
}  // namespace vt
