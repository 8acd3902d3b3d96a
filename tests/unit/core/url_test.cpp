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

std::string quoted(const nlohmann::json& value) {
    return value.is_null() ? "null" : value.dump();
}

// What differs between the table's expectation and our result; empty when they agree.
std::string mismatch(const nlohmann::json& expected, const Result<Url>& got) {
    if (expected.value("failure", false))
        return got ? "parsed to " + nlohmann::json(got->href()).dump() + ", expected failure" : "";
    if (!expected.contains("href")) return "the case gives neither failure nor an href";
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
    // Serialisation must be stable: the href reads back as itself.
    if (out.empty()) {
        auto again = parse_url(got->href());
        if (!again || again->href() != got->href()) out = "href does not parse back to itself";
    }
    return out;
}

// The web-platform-tests URL table (tests/data/README.md): every case must come out exactly,
// IDNA hosts included.
TEST(UrlTable, MatchesWebPlatformTests) {
    const auto path = std::filesystem::path(VT_TEST_DATA_DIR) / "urltestdata.json";
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << "URL test table not found at " << path;
    nlohmann::json table;
    try {
        table = nlohmann::json::parse(file);
    } catch (const nlohmann::json::exception& e) {
        FAIL() << path << " is not valid JSON: " << e.what();
    }
    ASSERT_TRUE(table.is_array());

    std::size_t cases = 0;
    std::vector<std::string> wrong;
    for (const auto& test : table) {
        if (test.is_string()) continue;  // strings are comments
        ASSERT_TRUE(test.is_object()) << "unexpected entry " << test.dump();
        ++cases;
        auto input = test.at("input").get<std::string>();
        Result<Url> got = fail("base did not parse");
        if (test.at("base").is_null()) {
            got = parse_url(input);
        } else if (auto base = parse_url(test.at("base").get<std::string>())) {
            got = parse_url(input, &*base);
        }
        if (auto problem = mismatch(test, got); !problem.empty())
            wrong.push_back("input " + quoted(test["input"]) + " base " + quoted(test["base"]) +
                            ": " + problem);
    }

    std::cout << "[url table] " << cases - wrong.size() << " of " << cases << " cases exact\n";
    ASSERT_GT(cases, 0u) << path << " holds no cases";
    std::ostringstream listed;
    for (const auto& line : wrong) listed << line << "\n";
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << cases << " cases wrong:\n"
                               << listed.str();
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

// Domains of special URLs go through IDNA with the options browsers use. Each mapped case
// comes out this way only with those options: nontransitional (ß is kept, not made "ss"), hyphen
// and length errors ignored, percent-decoding before IDNA; each refused case needs one of the
// checks: "xn--" labels decoded and validated even in ASCII input, joiners, bidi, forbidden
// code points after mapping. Opaque hosts take no IDNA.
TEST(UrlParse, DomainsGoThroughIdna) {
    const std::string long_label(70, 'x');
    struct Case {
        std::string input;
        std::string hostname;
    };
    for (const auto& [input, hostname] : std::initializer_list<Case>{
             {"https://fa\u00DF.ExAmPlE/", "xn--fa-hia.example"},
             {"https://exa%C3%A1mple.com/", "xn--example-jwa.com"},  // percent-encoded UTF-8
             {"http://\u00C9COLE.example/", "xn--cole-9oa.example"},
             {"http://\u2603.example/", "xn--n3h.example"},
             {"http://a\uFF0Eb.example/", "a.b.example"},               // full-width full stop
             {"http://a\u3002b.example/", "a.b.example"},               // ideographic full stop
             {"http://www.XN--nxasmq6b.com/", "www.xn--nxasmq6b.com"},  // a valid "xn--" label
             {"ws://%78n--9ca.example/", "xn--9ca.example"},            // "xn--" only once decoded
             {"file://fa\u00DF/share", "xn--fa-hia"},
             {"http://-\u00E9.example/", "xn----bga.example"},  // hyphens are not checked
             {"http://\u00E9-.example/", "xn----9fa.example"},
             {"http://ab--\u00E9.example/", "xn--ab---epa.example"},
             {"http://\u00E9..example/", "xn--9ca..example"},  // nor DNS lengths
             {"http://" + long_label + "\u00E9.example/", "xn--" + long_label + "-9eg.example"},
             {"http://EXAMPLE.com/", "example.com"},
             {"http://axn--b.example/", "axn--b.example"},
             {"http://x-n--b.example/", "x-n--b.example"},
             {"sc://xn--abc/", "xn--abc"},
             {"sc://exa\u00E1mple/", "exa%C3%A1mple"},
             // An ASCII domain is only lower-cased: its "xn--" labels are kept as written, as
             // browsers keep them, whether or not they are valid Punycode.
             {"http://xn--a.example/", "xn--a.example"},
             {"http://a.XN--a/", "a.xn--a"},
             {"http://a.xn--/", "a.xn--"},
             {"http://xn--wca.example/", "xn--wca.example"},
             {"http://xn--xn---epa.example/", "xn--xn---epa.example"},
         }) {
        SCOPED_TRACE(testing::PrintToString(input));
        auto url = parse_url(input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->hostname(), hostname);
        EXPECT_EQ(url->host_kind(), input.starts_with("sc:") ? HostKind::opaque : HostKind::domain);
    }
    for (std::string_view input : {
             // Beside a non-ASCII label, every "xn--" label is decoded and checked.
             "http://\u00E9.xn--a.example/",         // not Punycode
             "http://\u00E9.a.XN--a/",               // the prefix in any case
             "http://\u00E9.a.xn--/",                // nothing after the prefix
             "http://\u00E9.xn--wca.example/",       // decodes to an upper-case U-umlaut
             "http://\u00E9.xn--xn---epa.example/",  // decodes to a label beginning "xn--"
             "http://a\u200Db.example/",             // zero width joiner between letters
             "http://a\u05D0b.example/",             // Hebrew and Latin in one label
             "http://exa\uFF03mple/",                // full-width "#" maps to a forbidden "#"
             "http://%C3.example/",                  // percent-encoded bytes that are not UTF-8
             "http://\u00AD/",                       // a soft hyphen alone maps to nothing
         }) {
        SCOPED_TRACE(testing::PrintToString(std::string(input)));
        EXPECT_FALSE(parse_url(input));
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
