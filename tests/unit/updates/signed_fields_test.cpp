/*
 * Tests the parsers and builders for signed update data. They cover finding a named field in a
 * tab-separated trusted comment, splitting and building installer file names, reading a signed
 * timestamp, strict base64, and reading a key id from an encoded key file. Each test is a table of
 * inputs and expected results, where nullopt marks an input the helper refuses.
 */
#include "updates/signed_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updates/minisign.hpp"

namespace vt {
namespace {

TEST(TrustedCommentField, TakesTheFirstPieceWithTheNameAndColon) {
    struct Case {
        std::string_view comment;
        std::string_view name;
        std::optional<std::string_view> value;
    };
    // Fields are split on tabs only. A field matches when it starts with the exact name followed
    // by a colon, and the first match wins; its value is everything after that colon, blanks and
    // later colons included. So "xversion:1\tversion:2" gives "2", but "file:a version:1" is a
    // single field and gives nullopt.
    const std::vector<Case> cases{
        {"timestamp:1\tfile:a\tversion:1.0.0", "file", "a"},
        {"timestamp:1\tfile:a\tversion:1.0.0", "version", "1.0.0"},
        {"version:1\tversion:2", "version", "1"},
        {"version: 1 ", "version", " 1 "},
        {"version:", "version", ""},
        {"version:a:b", "version", "a:b"},
        {"version", "version", std::nullopt},
        {"versions:1", "version", std::nullopt},
        {"xversion:1\tversion:2", "version", "2"},
        {" version:1", "version", std::nullopt},
        {"Version:1", "version", std::nullopt},
        {"\t\tversion:1\t", "version", "1"},
        {"file:a version:1", "version", std::nullopt},
        {"", "version", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(trusted_comment_field(c.comment, c.name), c.value);
    }
}

TEST(SignedFileName, SplitsOneToFourPartsBetweenPrefixAndSuffix) {
    struct Case {
        std::string_view name;
        std::optional<std::vector<std::string_view>> parts;
    };
    // Between the fixed prefix and the suffix come one to four underscore-separated parts:
    // version, then target, ring and flag. An empty version is refused, but an empty later part is
    // kept, so "1__" gives {"1",""}. Five parts are refused, and the default suffix is the .run
    // one.
    const std::vector<Case> cases{
        {"VellumtideTalk_1.4.0_production_beta_security_x64-setup.run",
         {{"1.4.0", "production", "beta", "security"}}},
        {"VellumtideTalk_1.4.0_production_beta_x64-setup.run", {{"1.4.0", "production", "beta"}}},
        {"VellumtideTalk_1.4.0_production_x64-setup.run", {{"1.4.0", "production"}}},
        {"VellumtideTalk_1.4.0_x64-setup.run", {{"1.4.0"}}},
        {"VellumtideTalk_x_x64-setup.run", {{"x"}}},  // prefix, one byte, suffix
        {"VellumtideTalk__x64-setup.run", std::nullopt},
        {"VellumtideTalk_1_2_3_4_5_x64-setup.run", std::nullopt},
        {"VellumtideTalk_1__x64-setup.run", {{"1", ""}}},
        {"VellumtideTalk_1.4.0_x64-setup.exe", std::nullopt},
        {"VellumtideTalk-1.4.0_x64-setup.run", std::nullopt},
        {"xVellumtideTalk_1.4.0_x64-setup.run", std::nullopt},
        {"VellumtideTalk_1.4.0_x64-setup.run.sig", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto split = split_signed_file_name(c.name);
        ASSERT_EQ(split.has_value(), c.parts.has_value());
        if (!split) continue;
        // The optional parts are flattened in order, skipping absent ones, so the result can be
        // compared with the expected list.
        std::vector<std::string_view> parts{split->version};
        for (const auto& part : {split->target, split->ring, split->flag})
            if (part) parts.push_back(*part);
        EXPECT_EQ(parts, *c.parts);
    }
    // The Windows build's suffix is a build setting, not a rule of the grammar.
    EXPECT_TRUE(split_signed_file_name("VellumtideTalk_1.4.0_x64-setup.exe", "_x64-setup.exe"));
}

TEST(SignedFileName, IsWrittenTheWayItIsRead) {
    const auto version = *parse_version("1.4.0-rc.1+build.5");
    // The full version, pre-release and build included, is written first, then target and ring,
    // and "security" only when the flag is true.
    const std::string name =
        signed_file_name(version, UpdateTarget::staging, ReleaseRing::alpha, true);
    EXPECT_EQ(name, "VellumtideTalk_1.4.0-rc.1+build.5_staging_alpha_security_x64-setup.run");
    EXPECT_EQ(signed_file_name(*parse_version("2.0.0"), UpdateTarget::production,
                               ReleaseRing::stable, false),
              "VellumtideTalk_2.0.0_production_stable_x64-setup.run");
}

TEST(SignedTimestamp, IsDecimalDigitsWithOnePlusAtMost) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    // Blanks around the digits are trimmed, and at most one leading plus is allowed. Leading zeros
    // are fine, and the 64-bit maximum parses while one more overflows to nullopt. Only ASCII
    // digits count.
    const std::vector<Case> cases{
        {"1700000000", 1700000000},
        {" 42", 42},
        {"42\t", 42},
        {"+42", 42},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-5", std::nullopt},
        {"+ 5", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_signed_timestamp(c.text), c.value);
    }
}

TEST(Base64, IsStrictStandardBase64) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> bytes;
    };
    // Padding is required and must be exact, and the unused low bits must be zero, which is why
    // "Zh==" is refused. Whitespace is not allowed anywhere, and only the standard alphabet with +
    // and / is accepted.
    const std::vector<Case> cases{
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zg=", std::nullopt},
        {"Zg", std::nullopt},
        {"Zh==", std::nullopt},
        {"Zg===", std::nullopt},
        {" Zg==", std::nullopt},
        {"Zg==\n", std::nullopt},
        {"Z g==", std::nullopt},
        {"-_-_", std::nullopt},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_base64(c.text), c.bytes);
    }
    EXPECT_EQ(encode_base64(std::string_view("\xfb\xff\xbf")), "+/+/");
}

TEST(KeyId, IsReadFromTheFirstLineThatIsNotAComment) {
    // Line bytes: "Ed" then the id 01..08 then more.
    const std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
    const KeyId expected{1, 2, 3, 4, 5, 6, 7, 8};
    // encoded adds the outer base64 layer around a whole key file.
    auto encoded = [](std::string_view file) { return encode_base64(file); };
    const std::string line = encode_base64("Ed" + id + "xyz");
    struct Case {
        std::string name;
        std::string text;
        std::optional<KeyId> id;
    };
    // The outer text may have blanks around it. After decoding, blank lines and comment lines are
    // skipped, and the first other line must be base64 that decodes to at least ten bytes: the
    // eight id bytes follow the two leading ones. The decoded file must also be valid UTF-8.
    const std::vector<Case> cases{
        {"comment then key line", encoded("untrusted comment: k\n" + line + "\n"), expected},
        {"blank lines first", encoded("\n  \r\nuntrusted comment: k\n\t" + line + " \n"), expected},
        {"key line alone", encoded(line), expected},
        {"blanks around the outer text", " \n" + encoded(line) + "\n", expected},
        {"ten bytes is enough", encoded(encode_base64("Ed" + id)), expected},
        {"nine bytes is not", encoded(encode_base64("Ed" + id.substr(0, 7))), std::nullopt},
        {"first line not base64", encoded("untrusted comment: k\n#" + line + "\n"), std::nullopt},
        {"only comments", encoded("untrusted comment: k\n"), std::nullopt},
        {"outer text not base64", "*" + encoded(line), std::nullopt},
        {"not UTF-8", encoded("\xfe\n" + line), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_id_of(c.text), c.id);
    }
}

}  // namespace
}  // namespace vt
