/*
 * Checks the JSON layer built on nlohmann::json: to_compact_json as the writer, parse_json as a
 * strict reader with a duplicate-key policy, and the typed key getters whose errors compose into
 * command messages. Most tests feed table cases through both writer and parser, so a change on
 * either side shows up as a byte mismatch or a failed round trip. The parsed helper refuses
 * duplicates, so a fixture with a repeated key fails the test that loads it. Getter errors share
 * the shape "key <name>: <problem>", which key_error builds and nested_key_error extends.
 */
#include "core/json.hpp"
#include "core/text.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vt {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses with duplicates refused and, on failure, records a test failure instead of aborting, then
// returns a null json so the caller's later checks still run and fail where they compare.
json parsed(std::string_view text) {
    auto value = parse_json(text, DuplicateKeys::refuse);
    EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
    return value.value_or(json());
}

// The writer emits no spaces, and an nlohmann::json object's keys come out sorted, so hotkeys
// inserted as talk, pause, mode are written as mode, pause, talk.
TEST(CompactJson, SettingsExamplesByteForByte) {
    EXPECT_EQ(to_compact_json(json{{"enabled", true}}), R"({"enabled":true})");
    json hotkeys;
    hotkeys["talk"] = "Ctrl+Alt+Space";
    hotkeys["pause"] = "Ctrl+Alt+F10";
    hotkeys["mode"] = "hold";
    EXPECT_EQ(to_compact_json(hotkeys),
              R"({"mode":"hold","pause":"Ctrl+Alt+F10","talk":"Ctrl+Alt+Space"})");
    EXPECT_EQ(to_compact_json(json{{"learntAt", 1700000000}, {"ring", "beta"}}),
              R"({"learntAt":1700000000,"ring":"beta"})");
    // A parsed document with loose whitespace and nesting is rewritten with all of that whitespace
    // gone; 2.5 keeps its fraction and the null member stays a literal null.
    EXPECT_EQ(to_compact_json(json::parse(R"( { "a" : [ 1 , 2.5 , { "b" : null } ] } )")),
              R"({"a":[1,2.5,{"b":null}]})");
}

TEST(CompactJson, KeysInAscendingUnsignedByteOrder) {
    // A signed-char comparison would put "é" (0xC3 0xA9) before every ASCII key.
    json object;
    // The empty key must sort first and the 0x7F key after every other ASCII key here; the
    // two-byte key, whose lead byte is above 0x7F, must land last.
    for (const char* key : {"\xC3\xA9", "b", "\x7F", "B", "aa", "a", "Z", "", "_"}) object[key] = 0;
    EXPECT_EQ(to_compact_json(object),
              "{\"\":0,\"B\":0,\"Z\":0,\"_\":0,\"a\":0,\"aa\":0,\"b\":0,\"\x7F\":0,"
              "\"\xC3\xA9\":0}");
}

// ordered_json keeps insertion order, and the writer must not re-sort it, so version, ring,
// available stay in that order; a null member is written as null, not dropped.
TEST(CompactJson, OrderedVariantKeepsInsertionOrder) {
    nlohmann::ordered_json result;
    result["version"] = "0.2.2";
    result["ring"] = "stable";
    result["available"] = nullptr;
    EXPECT_EQ(to_compact_json(result), R"({"version":"0.2.2","ring":"stable","available":null})");
}

TEST(CompactJson, StringsAreUtf8AndNeverThrow) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const auto& [in, out] : std::initializer_list<Case>{
             {"Zo\xC3\xAB \xE2\x9C\x93 \xF0\x9F\x98\x80",
              "\"Zo\xC3\xAB \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
             {"line\n\"q\"\\\x01", R"("line\n\"q\"\\\u0001")"},
             // Invalid UTF-8 is written as U+FFFD, keeping the output valid.
             {"a\xFF"
              "b",
              "\"a\xEF\xBF\xBD"
              "b\""},
             {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},
         }) {
        SCOPED_TRACE(in);
        // Each written document is checked three ways: exact bytes, valid UTF-8 throughout, and
        // accepted again by the strict parser, so a replacement that broke the grammar fails here
        // even if the bytes look close.
        const std::string written = to_compact_json(json{{"k", in}});
        EXPECT_EQ(written, "{\"k\":" + out + "}");
        EXPECT_TRUE(is_valid_utf8(written));
        EXPECT_TRUE(parse_json(written, DuplicateKeys::refuse).has_value());
    }
    // An encoded surrogate is not UTF-8 either; however it is replaced, none of it stays.
    const std::string written = to_compact_json(json{{"k", "\xED\xA0\x80"}});
    EXPECT_TRUE(is_valid_utf8(written));
    EXPECT_THAT(written, HasSubstr("\xEF\xBF\xBD"));
}

TEST(CompactJson, RoundTripsThroughTheParser) {
    const json value = parsed(
        R"({"z":[true,false,null,-7,18446744073709551615,0.5,"\u00e9"],"a":{"n":{}},"m":[]})");
    const std::string text = to_compact_json(value);
    // The writer adds no spaces between tokens and no trailing newline.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(parsed(text), value);
}

// Error texts must contain a category such as invalid JSON, byte order mark or not valid UTF-8,
// and must never carry the library's exception text.
TEST(ParseJson, AcceptsAndRefuses) {
    struct Case {
        std::string text;
        bool accepted;
        std::string_view error_part;
    };
    // Raw surrogate bytes are refused as bad UTF-8, while a lone or reversed surrogate escape is
    // refused as invalid JSON, so the two surface with different messages.
    for (const auto& [text, accepted, error_part] : std::initializer_list<Case>{
             {R"({"a":1})", true, ""},
             {" \t\r\n{ \"a\" : [ 1 , 2 ] }\n", true, ""},
             {"[]", true, ""},
             {R"("text")", true, ""},
             {"null", true, ""},
             {"{\"k\":\"\xC3\xA9\\u00e9\\ud83d\\ude00\"}", true, ""},
             {"", false, "invalid JSON"},
             {"{", false, "invalid JSON"},
             {R"({"a":1} x)", false, "invalid JSON"},
             {R"({"a":1}{})", false, "invalid JSON"},
             {R"({"a":1,})", false, "invalid JSON"},
             {"{'a':1}", false, "invalid JSON"},
             {"// note\n{}", false, "invalid JSON"},
             {"NaN", false, "invalid JSON"},
             {"01", false, "invalid JSON"},
             {"\"tab\there\"", false, "invalid JSON"},
             {"\xEF\xBB\xBF{}", false, "byte order mark"},
             {"{\"k\":\"\xFF\"}", false, "not valid UTF-8"},
             {"{\"k\":\"\xC0\x80\"}", false, "not valid UTF-8"},
             {"{\"k\":\"\xED\xA0\x80\"}", false, "not valid UTF-8"},
             {R"({"k":"\ud800"})", false, "invalid JSON"},
             {R"({"k":"\udc00\ud800"})", false, "invalid JSON"},
         }) {
        SCOPED_TRACE(text);
        // Every case runs under both duplicate policies, because no key repeats in any of them and
        // the policy must not change what counts as valid.
        for (auto policy : {DuplicateKeys::allow, DuplicateKeys::refuse}) {
            auto result = parse_json(text, policy);
            EXPECT_EQ(result.has_value(), accepted);
            // The error text is only checked when refusal was expected and happened; a wrong
            // acceptance is already reported by the line above.
            if (!accepted && !result) {
                EXPECT_THAT(result.error(), HasSubstr(error_part));
                EXPECT_THAT(result.error(), ::testing::Not(HasSubstr("json.exception")));
            }
        }
    }
}

// Refusal must find a repeat at any depth, inside arrays too, and compare keys after unescaping.
// The same name in sibling or nested objects, or differing only in case, is no repeat. The error
// quotes the key as JSON text.
TEST(ParseJson, DuplicateKeysByPolicy) {
    struct Case {
        std::string_view text;
        std::string_view duplicate;  // empty: no duplicate within one object
    };
    for (const auto& [text, duplicate] : std::initializer_list<Case>{
             {R"({"a":1,"a":2})", R"("a")"},
             {R"({"x":{"b":1,"b":2}})", R"("b")"},
             {R"({"a":{"b":1},"a":2})", R"("a")"},
             {R"([{"a":1},{"c":[{"d":1,"d":1}]}])", R"("d")"},
             // The same key after unescaping is the same key.
             {R"({"a":1,"\u0061":2})", R"("a")"},
             {R"({"a":[{"a":1}],"b":{"a":2}})", ""},
             {R"([{"a":1},{"a":2}])", ""},
             {R"({"A":1,"a":2})", ""},
         }) {
        SCOPED_TRACE(text);
        auto refused = parse_json(text, DuplicateKeys::refuse);
        auto allowed = parse_json(text, DuplicateKeys::allow);
        // Allowing duplicates must accept every case; when nothing repeats, both policies must
        // then produce the same value.
        ASSERT_TRUE(allowed.has_value()) << allowed.error();
        if (duplicate.empty()) {
            ASSERT_TRUE(refused.has_value()) << refused.error();
            EXPECT_EQ(*refused, *allowed);
        } else {
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), "invalid JSON: duplicate key " + std::string(duplicate));
        }
    }
    // Allowed duplicates: the last one wins.
    EXPECT_EQ(parse_json(R"({"a":1,"a":{"b":2}})", DuplicateKeys::allow)->at("a"),
              (json{{"b", 2}}));
}

// Exactly json_max_depth containers are accepted and one more is refused, for arrays and objects
// alike; 100000 levels checks that a far deeper input gets the same refusal.
TEST(ParseJson, NestingIsBounded) {
    // Wraps the number 1 in depth copies of open and close, e.g. depth 2 with "[" and "]" gives
    // [[1]].
    auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    EXPECT_TRUE(parse_json(nested(json_max_depth, "[", "]"), DuplicateKeys::refuse));
    EXPECT_TRUE(parse_json(nested(json_max_depth, "{\"k\":", "}"), DuplicateKeys::refuse));
    for (std::size_t depth : {json_max_depth + 1, std::size_t{100000}}) {
        for (auto policy : {DuplicateKeys::allow, DuplicateKeys::refuse}) {
            auto deep = parse_json(nested(depth, "[", "]"), policy);
            ASSERT_FALSE(deep);
            EXPECT_EQ(deep.error(), "invalid JSON: nested too deeply");
            EXPECT_FALSE(parse_json(nested(depth, "{\"k\":", "}"), policy));
        }
    }
}

// Arguments as a page would send them; each getter is read against every member.
class ObjectGetters : public ::testing::Test {
protected:
    // One member per shape a getter might meet: a string that reads like a boolean, an integral
    // float, -0, an exponent form, and the edges of uint64 and int64 plus one past each, which
    // nlohmann parses as floats and so count as non-integers.
    const json args = parsed(R"({
        "s": "x", "t": "true", "b": false, "n": null, "i": 5, "neg": -3, "f": 5.0, "z": -0,
        "e": 1e2, "max": 18446744073709551615, "over": 18446744073709551616,
        "min": -9223372036854775808, "under": -9223372036854775809,
        "o": {"k": 1}, "a": [1], "extra": "ignored"
    })");

    // Renders a getter result as "ok: " plus the value's compact dump, or "error: " plus its
    // message, so a single string comparison covers both outcomes of any getter.
    template <class R>
    static std::string shown(const R& result) {
        if (!result) return "error: " + result.error();
        return "ok: " + json(*result).dump();
    }
};

// Getters convert nothing: "true" is no boolean, 5.0 and 1e2 are no integers, and null matches no
// type. get_i64 refuses the uint64 maximum as out of range, get_u64 refuses negatives with its own
// message, and a missing key gives "missing" from every getter.
TEST_F(ObjectGetters, ReadOnlyTheExactJsonType) {
    struct Case {
        std::string_view key;
        std::string_view string, boolean, i64, u64, object, array;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"s", "ok: \"x\"", "expected a boolean", "expected an integer", "expected an integer",
              "expected an object", "expected an array"},
             {"t", "ok: \"true\"", "expected a boolean", "expected an integer",
              "expected an integer", "expected an object", "expected an array"},
             {"b", "expected a string", "ok: false", "expected an integer", "expected an integer",
              "expected an object", "expected an array"},
             {"n", "expected a string", "expected a boolean", "expected an integer",
              "expected an integer", "expected an object", "expected an array"},
             {"i", "expected a string", "expected a boolean", "ok: 5", "ok: 5",
              "expected an object", "expected an array"},
             {"neg", "expected a string", "expected a boolean", "ok: -3",
              "expected a non-negative integer", "expected an object", "expected an array"},
             {"f", "expected a string", "expected a boolean", "expected an integer",
              "expected an integer", "expected an object", "expected an array"},
             {"z", "expected a string", "expected a boolean", "ok: 0", "ok: 0",
              "expected an object", "expected an array"},
             {"e", "expected a string", "expected a boolean", "expected an integer",
              "expected an integer", "expected an object", "expected an array"},
             {"max", "expected a string", "expected a boolean", "integer out of range",
              "ok: 18446744073709551615", "expected an object", "expected an array"},
             {"over", "expected a string", "expected a boolean", "expected an integer",
              "expected an integer", "expected an object", "expected an array"},
             {"min", "expected a string", "expected a boolean", "ok: -9223372036854775808",
              "expected a non-negative integer", "expected an object", "expected an array"},
             {"under", "expected a string", "expected a boolean", "expected an integer",
              "expected an integer", "expected an object", "expected an array"},
             {"o", "expected a string", "expected a boolean", "expected an integer",
              "expected an integer", R"(ok: {"k":1})", "expected an array"},
             {"a", "expected a string", "expected a boolean", "expected an integer",
              "expected an integer", "expected an object", "ok: [1]"},
             {"gone", "missing", "missing", "missing", "missing", "missing", "missing"},
         }) {
        SCOPED_TRACE(c.key);
        // Expected texts without "ok: " are the problem after "error: key <key>: ".
        auto expect = [&](const std::string& got, std::string_view want) {
            if (want.starts_with("ok: "))
                EXPECT_EQ(got, want);
            else
                EXPECT_EQ(got, "error: key " + std::string(c.key) + ": " + std::string(want));
        };
        expect(shown(get_string(args, c.key)), c.string);
        expect(shown(get_bool(args, c.key)), c.boolean);
        expect(shown(get_i64(args, c.key)), c.i64);
        expect(shown(get_u64(args, c.key)), c.u64);
        expect(shown(get_object(args, c.key)), c.object);
        expect(shown(get_array(args, c.key)), c.array);
    }
}

// The optional getters turn both a missing key and an explicit null into an empty optional, and
// return present values as the plain getters would.
TEST_F(ObjectGetters, OptionalMembersMayBeMissingOrNull) {
    for (std::string_view key : {"gone", "n"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(get_optional_string(args, key).value(), std::nullopt);
        EXPECT_EQ(get_optional_bool(args, key).value(), std::nullopt);
        EXPECT_EQ(get_optional_i64(args, key).value(), std::nullopt);
        EXPECT_EQ(get_optional_u64(args, key).value(), std::nullopt);
        EXPECT_EQ(get_optional_object(args, key).value(), std::nullopt);
        EXPECT_EQ(get_optional_array(args, key).value(), std::nullopt);
    }
    EXPECT_EQ(get_optional_string(args, "s").value(), "x");
    EXPECT_EQ(get_optional_bool(args, "b").value(), false);
    EXPECT_EQ(get_optional_i64(args, "neg").value(), -3);
    EXPECT_EQ(get_optional_u64(args, "i").value(), 5u);
    EXPECT_EQ(get_optional_object(args, "o").value(), (json{{"k", 1}}));
    EXPECT_EQ(get_optional_array(args, "a").value(), json::array({1}));
    // Present with the wrong type is still an error.
    EXPECT_EQ(get_optional_bool(args, "t").error(), "key t: expected a boolean");
    EXPECT_EQ(get_optional_object(args, "a").error(), "key a: expected an object");
    EXPECT_EQ(get_optional_u64(args, "f").error(), "key f: expected an integer");
}

TEST(ObjectGettersOnValuesBuiltInCode, SignedIntegersAreIntegersToo) {
    // json(5) is stored signed, unlike a parsed 5; both must read the same.
    const json built = {{"n", 5}, {"m", -1}, {"u", 7u}};
    // Both directions must cross: a signed 5 reads as unsigned, an unsigned 7 reads as signed, and
    // a signed negative gets the non-negative error, not a wrapped value.
    EXPECT_EQ(get_u64(built, "n").value(), 5u);
    EXPECT_EQ(get_i64(built, "u").value(), 7);
    EXPECT_EQ(get_u64(built, "m").error(), "key m: expected a non-negative integer");
}

// A key looked up in an array, string or null is reported as missing rather than as a type error
// about the container, and the optional getter returns that same error instead of an empty
// optional.
TEST(ObjectGettersOnNonObjects, ErrorsStillNameTheKey) {
    for (const json& not_object : {json::array({1}), json("enabled"), json(nullptr)}) {
        SCOPED_TRACE(not_object.dump());
        EXPECT_THAT(get_bool(not_object, "enabled").error(), StartsWith("key enabled: missing"));
        EXPECT_EQ(get_optional_bool(not_object, "enabled").error(),
                  get_bool(not_object, "enabled").error());
    }
}

// The command layer prefixes getter errors as shown. nested_key_error joins the outer and inner
// key with a dot for a "key ..." error and, in the case shown, returns a message without that
// prefix unchanged.
TEST(KeyErrors, ComposeIntoCommandMessages) {
    auto decoded = get_bool(parsed(R"({"enabled":"true"})"), "enabled");
    ASSERT_FALSE(decoded);
    EXPECT_EQ("invalid args for command set_autostart: " + decoded.error(),
              "invalid args for command set_autostart: key enabled: expected a boolean");

    const json args = parsed(R"({"request":{"mode":"hold"}})");
    auto request = get_object(args, "request");
    ASSERT_TRUE(request);
    auto action = get_string(*request, "action");
    ASSERT_FALSE(action);
    EXPECT_EQ(nested_key_error("request", action.error()), "key request.action: missing");
    EXPECT_EQ(nested_key_error("request", "unknown action"), "unknown action");
    EXPECT_EQ(key_error("shapes", "too many shapes"), "key shapes: too many shapes");
}

}  // namespace
}  // namespace vt
