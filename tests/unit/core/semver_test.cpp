/*
 * Pins down the version type: parse_version accepts strict semantic-versioning text into major,
 * minor, patch and dot-separated pre-release and build identifiers, to_string writes it back, and
 * the comparison operators give a total order. compare_precedence is the separate comparison that
 * ignores build metadata. strip_leading_v prepares tag-style text for parsing.
 */
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/semver.hpp"

namespace vt {
namespace {

// Records a failure for text that should parse, and returns a default Version so the test keeps
// running.
Version must_parse(std::string_view text) {
    auto v = parse_version(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Version{});
}

TEST(SemverParse, ReadsEveryPart) {
    // The major part is the largest 64-bit unsigned value, and build identifiers are kept as
    // strings, so the leading zeros in 007 survive.
    auto v = must_parse("18446744073709551615.0.7-rc.1.x-y+build.007.sha-1");
    EXPECT_EQ(v.major, 18446744073709551615u);
    EXPECT_EQ(v.minor, 0u);
    EXPECT_EQ(v.patch, 7u);
    EXPECT_EQ(v.pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v.build, (std::vector<std::string>{"build", "007", "sha-1"}));

    // "-" inside build metadata does not start a pre-release.
    auto b = must_parse("1.2.3+exp-sha.5114f85");
    EXPECT_TRUE(b.pre_release.empty());
    EXPECT_EQ(b.build, (std::vector<std::string>{"exp-sha", "5114f85"}));
}

TEST(SemverParse, AcceptsOnlyTheStandardGrammar) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // Core numbers must be plain ASCII decimals that fit in 64 bits and have no leading zero.
    // Pre-release identifiers use ASCII letters, digits and hyphen, with no leading zero on a
    // purely numeric one, and build identifiers allow leading zeros. No whitespace, sign, prefix
    // or empty identifier is tolerated.
    for (auto [text, valid] : std::initializer_list<Case>{
             {"0.0.0", true},
             {"1.2.3", true},
             {"10.20.30", true},
             {"1.0.0-alpha", true},
             {"1.0.0-0", true},
             {"1.0.0-0a", true},  // alphanumeric, so a leading zero is fine
             {"1.0.0--", true},   // "-" alone is an alphanumeric identifier
             {"1.0.0-a--b", true},
             {"1.0.0+001", true},  // build identifiers may have leading zeros
             {"1.0.0-rc.1+build.1", true},
             {"1.0.0+21AF26D3----117B344092BD", true},
             {"18446744073709551615.18446744073709551615.18446744073709551615", true},
             {"1.0.0-99999999999999999999999", true},  // pre-release numbers are unbounded
             {"", false},
             {"1", false},
             {"1.2", false},
             {"1.2.3.4", false},
             {"1..3", false},
             {"1.2.", false},
             {".1.2", false},
             {"01.2.3", false},
             {"1.02.3", false},
             {"1.2.03", false},
             {"1.2.3-01", false},  // numeric pre-release identifier with a leading zero
             {"1.2.3-rc.01", false},
             {"1.2.3-", false},
             {"1.2.3+", false},
             {"1.2.3-+b", false},
             {"1.2.3-a+", false},
             {"1.2.3-a..b", false},
             {"1.2.3-a.", false},
             {"1.2.3-.a", false},
             {"1.2.3+a..b", false},
             {"1.2.3+a+b", false},
             {"1.2.3-a_b", false},
             {"1.2.3-é", false},
             {"1.2.3+\xC3\xA9", false},
             {"1.2.3\xEF\xBC\x91", false},  // fullwidth digit one
             {"１.2.3", false},
             {"18446744073709551616.0.0", false},  // one past 64 bits: refused, not wrapped
             {"0.18446744073709551616.0", false},
             {"0.0.99999999999999999999", false},
             {"-1.2.3", false},
             {"+1.2.3", false},
             {"1.-2.3", false},
             {"v1.2.3", false},
             {"V1.2.3", false},
             {" 1.2.3", false},
             {"1.2.3 ", false},
             {"1.2.3\n", false},
             {"1.2.3-a b", false},
             {std::string_view("1.2.3\0", 6), false},
             {"a.b.c", false},
             {"0x1.2.3", false},
         }) {
        // PrintToString escapes the embedded NUL and the non-ASCII bytes in the trace.
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(parse_version(text).has_value(), valid);
    }
}

// Parsing and then printing gives back the exact input, including leading zeros in build metadata
// and hyphen-only identifiers, and reparsing the printed text gives an equal Version.
TEST(SemverText, CanonicalTextRoundTrips) {
    for (std::string_view text :
         {"0.0.0", "1.2.3", "1.0.0-alpha.1", "1.0.0+build.007", "1.0.0-rc.1+b.2.c-d",
          "18446744073709551615.1.0-x.0.y", "2.0.0--.-+-"}) {
        SCOPED_TRACE(text);
        auto v = must_parse(text);
        EXPECT_EQ(to_string(v), text);
        EXPECT_EQ(parse_version(to_string(v)), v);
    }
    // A hand-built Version prints with "-" before the pre-release and "+" before the build,
    // identifiers joined by dots.
    Version built{4, 5, 6, {"beta", "2"}, {"exp"}};
    EXPECT_EQ(to_string(built), "4.5.6-beta.2+exp");
}

// Only a run of lowercase v at the very start is removed: an uppercase V or a leading space stops
// it, so "vV1.2.3" keeps its V, and an input of only v's becomes empty.
TEST(SemverText, StripsEveryLeadingLowerCaseV) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (auto [in, out] : std::initializer_list<Case>{{"vv1.2.3", "1.2.3"},
                                                      {"v1.2.3", "1.2.3"},
                                                      {"1.2.3", "1.2.3"},
                                                      {"vvv", ""},
                                                      {"", ""},
                                                      {"V1.2.3", "V1.2.3"},
                                                      {"vV1.2.3", "V1.2.3"},
                                                      {" v1.2.3", " v1.2.3"},
                                                      {"v 1.2.3", " 1.2.3"}}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(strip_leading_v(in), out);
    }
    EXPECT_EQ(parse_version(strip_leading_v("vv1.2.3")), (Version{1, 2, 3, {}, {}}));
}

// Each version is strictly below the next one.
void expect_ascending(std::initializer_list<std::string_view> texts) {
    // Compares every pair, each text with itself included, so i <=> j checks less, greater and
    // equal at once and == must agree with it; n texts give n*n checks.
    std::vector<Version> versions;
    for (auto text : texts) versions.push_back(must_parse(text));
    for (std::size_t i = 0; i < versions.size(); ++i) {
        for (std::size_t j = 0; j < versions.size(); ++j) {
            SCOPED_TRACE(std::string(texts.begin()[i]) + " vs " + std::string(texts.begin()[j]));
            EXPECT_EQ(versions[i] <=> versions[j], i <=> j);
            EXPECT_EQ(versions[i] == versions[j], i == j);
        }
    }
}

TEST(SemverOrder, FollowsTheStandardsPrecedenceExamples) {
    expect_ascending({"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"});
    expect_ascending({"1.0.0", "2.0.0", "2.1.0", "2.1.1"});
}

// Numeric identifiers compare by value, so 10 follows 9. Pre-release identifiers are stored as
// strings, so this holds even past 64 bits.
TEST(SemverOrder, ComparesNumbersByValueNotText) {
    expect_ascending(
        {"1.2.9", "1.2.10", "1.9.0", "1.10.0", "9.0.0", "10.0.0", "18446744073709551615.0.0"});
    // Numeric identifiers sort before alphanumeric ones, and by value among themselves even
    // beyond 64 bits.
    expect_ascending({"1.0.0-2", "1.0.0-10", "1.0.0-18446744073709551616",
                      "1.0.0-99999999999999999999999", "1.0.0-1a", "1.0.0-A", "1.0.0-a",
                      "1.0.0-a.0", "1.0.0-a.a"});
    // A pre-release of a higher patch is still above the lower release.
    expect_ascending({"1.0.0", "1.0.1-alpha", "1.0.1"});
}

TEST(SemverOrder, BuildMetadataOnlyBreaksTies) {
    // Build metadata never outweighs precedence.
    expect_ascending({"1.0.0-rc.1+zzz", "1.0.0+aaa", "1.0.1"});
    // Same precedence: none first, then a total order on the identifiers, so versions that
    // differ only in build metadata are never equal and never unordered.
    expect_ascending({"1.0.0", "1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10",
                      "1.0.0+a", "1.0.0+a.1", "1.0.0+b"});
    expect_ascending({"1.0.0-rc.1", "1.0.0-rc.1+x"});

    auto a = must_parse("1.0.0+a");
    auto b = must_parse("1.0.0+b");
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    // compare_precedence alone ignores build metadata: a and b are equivalent there, while <=>
    // still orders them.
    EXPECT_EQ(compare_precedence(a, b), std::weak_ordering::equivalent);
    EXPECT_EQ(compare_precedence(must_parse("1.0.0"), must_parse("1.0.0+x")),
              std::weak_ordering::equivalent);
    EXPECT_EQ(compare_precedence(must_parse("1.0.0-rc.1+x"), must_parse("1.0.0")),
              std::weak_ordering::less);
}

// Each of the seven variants changes one part of the base or drops it, and must compare unequal
// both by == and by <=>.
TEST(SemverOrder, EqualityCoversAllFiveParts) {
    EXPECT_EQ(must_parse("1.2.3-rc.1+b.7"), must_parse("1.2.3-rc.1+b.7"));
    for (std::string_view other :
         {"2.2.3-rc.1+b.7", "1.3.3-rc.1+b.7", "1.2.4-rc.1+b.7", "1.2.3-rc.2+b.7", "1.2.3+b.7",
          "1.2.3-rc.1+b.07", "1.2.3-rc.1"}) {
        SCOPED_TRACE(other);
        EXPECT_NE(must_parse("1.2.3-rc.1+b.7"), must_parse(other));
        EXPECT_TRUE((must_parse("1.2.3-rc.1+b.7") <=> must_parse(other)) != 0);
    }
}

}  // namespace
}  // namespace vt
