#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace vt {
namespace {

std::string printable(std::string_view bytes) {
    return testing::PrintToString(std::string(bytes));
}

TEST(Utf8, ValidatesStrictly) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    for (auto [bytes, valid] : std::initializer_list<Case>{
             {"", true},
             {"plain ascii", true},
             {std::string_view("\0", 1), true},
             {"\x7F", true},
             {"\xC2\x80", true},                   // U+0080, smallest two-byte
             {"\xC3\xA9", true},                   // é
             {"\xDF\xBF", true},                   // U+07FF
             {"\xE0\xA0\x80", true},               // U+0800, smallest three-byte
             {"\xE2\x80\xA6", true},               // …
             {"\xED\x9F\xBF", true},               // U+D7FF, just below the surrogates
             {"\xEE\x80\x80", true},               // U+E000, just above
             {"\xEF\xBF\xBF", true},               // U+FFFF
             {"\xF0\x90\x80\x80", true},           // U+10000, smallest four-byte
             {"\xF0\x9F\x98\x80", true},           // emoji
             {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
             {"\xC0\xAF", false},                  // overlong "/"
             {"\xC1\xBF", false},                  // overlong
             {"\xE0\x80\xAF", false},              // overlong three-byte
             {"\xE0\x9F\xBF", false},              // overlong three-byte, top of range
             {"\xF0\x80\x80\xAF", false},          // overlong four-byte
             {"\xF0\x8F\xBF\xBF", false},          // overlong four-byte, top of range
             {"\xED\xA0\x80", false},              // U+D800
             {"\xED\xBF\xBF", false},              // U+DFFF
             {"\xED\xA0\xBD\xED\xB8\x80", false},  // surrogate pair spelt out (CESU-8)
             {"\xF4\x90\x80\x80", false},          // U+110000
             {"\xF5\x80\x80\x80", false},
             {"\xFF", false},
             {"\xFE", false},
             {"\x80", false},  // stray continuation
             {"a\xBF", false},
             {"\xC3", false},  // truncated
             {"\xE2\x80", false},
             {"\xF0\x9F\x98", false},
             {"\xC3\xA9\xC3", false},
             {"\xC3\x41", false},  // continuation missing
             {"\xE2\x28\xA1", false},
             {"\xF0\x9F\x98\x80\x80", false},  // one continuation too many
         }) {
        SCOPED_TRACE(printable(bytes));
        EXPECT_EQ(is_valid_utf8(bytes), valid);
        EXPECT_EQ(decode_utf8(bytes).has_value(), valid);
    }
}

TEST(Utf8, NeverReadsPastTheEndOfAView) {
    // The bytes after the view complete the sequence; a decoder that looks past the view's end
    // would take them.
    std::string buffer = "a\xE2\x80\xA6\xC2\xA0";
    std::string_view cut_inside = std::string_view(buffer).substr(0, 3);  // "a" E2 80
    EXPECT_FALSE(is_valid_utf8(cut_inside));
    EXPECT_FALSE(decode_utf8(cut_inside).has_value());
    EXPECT_EQ(count_code_points(cut_inside), 3u);
    EXPECT_EQ(remove_controls(cut_inside), cut_inside);
    std::string_view cut_space = std::string_view(buffer).substr(0, 5);  // "a…" C2
    EXPECT_EQ(trim_unicode_whitespace(cut_space), cut_space);
    EXPECT_EQ(trim_unicode_whitespace(std::string_view(buffer).substr(4)), "");
}

TEST(Utf8, DecodesAndEncodesCodePoints) {
    auto decoded = decode_utf8("a\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, (std::u32string{U'a', 0xE9, 0x2026, 0x1F600}));

    for (char32_t cp : {char32_t{0}, char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF},
                        char32_t{0x800}, char32_t{0xD7FF}, char32_t{0xE000}, char32_t{0xFFFF},
                        char32_t{0x10000}, char32_t{0x10FFFF}}) {
        SCOPED_TRACE(static_cast<unsigned>(cp));
        auto bytes = encode_utf8(cp);
        EXPECT_EQ(decode_utf8(bytes), std::u32string(1, cp));
    }
    // Values that are not scalar values still give valid text.
    EXPECT_EQ(encode_utf8(char32_t{0xD800}), "\xEF\xBF\xBD");
    EXPECT_EQ(encode_utf8(char32_t{0x110000}), "\xEF\xBF\xBD");
    EXPECT_EQ(encode_utf8(std::u32string_view(U"h\u00E9\U0001F600")), "h\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(RemoveControls, RemovesC0DelAndC1ByCodePoint) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (auto [in, out] : std::initializer_list<Case>{
             {"  hello \a ", "  hello  "},
             {"a\tb\nc\rd", "abcd"},
             {std::string_view("x\0y\x1F"
                               "z",
                               5),
              "xyz"},
             {"a\x7F"
              "b",
              "ab"},
             {"a\xC2\x80"
              "b\xC2\x85"
              "c\xC2\x9F"
              "d",
              "abcd"},                  // U+0080, U+0085, U+009F
             {"\xC2\xA0", "\xC2\xA0"},  // U+00A0 is no control
             {"caf\xC3\xA9 \xE2\x80\xA6", "caf\xC3\xA9 \xE2\x80\xA6"},
             // The continuation bytes 0x80-0x9F inside longer characters are not C1 controls.
             {"\xE2\x80\x8B\xE2\x80\x9F\xF0\x9F\x98\x80",
              "\xE2\x80\x8B\xE2\x80\x9F\xF0\x9F\x98\x80"},
             {"\xC4\x80\xC4\x9F", "\xC4\x80\xC4\x9F"},  // U+0100, U+011F
             {"\x01\x02\xC2\x9B", ""},
             // Invalid bytes pass through unchanged, and nothing past the end is read.
             {"a\xC2", "a\xC2"},
             {"\x80\x07\xFF", "\x80\xFF"},
         }) {
        SCOPED_TRACE(printable(in));
        EXPECT_EQ(remove_controls(in), out);
    }
}

TEST(CodePoints, CountsAndCutsWithoutSplittingCharacters) {
    std::string_view text = "h\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80!";  // h é … 😀 !
    EXPECT_EQ(count_code_points(text), 5u);
    EXPECT_EQ(first_code_points(text, 0), "");
    EXPECT_EQ(first_code_points(text, 2), "h\xC3\xA9");
    EXPECT_EQ(first_code_points(text, 3), "h\xC3\xA9\xE2\x80\xA6");
    EXPECT_EQ(first_code_points(text, 4), "h\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80");
    EXPECT_EQ(first_code_points(text, 5), text);
    EXPECT_EQ(first_code_points(text, 80), text);
    EXPECT_EQ(first_code_points(std::string(100, 'x'), 80).size(), 80u);
    // A truncated sequence at the end counts byte by byte and is never over-read.
    EXPECT_EQ(count_code_points("a\xE2\x80"), 3u);
    EXPECT_EQ(first_code_points("a\xE2\x80", 2), "a\xE2");
}

TEST(TrimUnicodeWhitespace, TrimsWhiteSpacePropertyAtBothEnds) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (auto [in, out] : std::initializer_list<Case>{
             {"", ""},
             {"hello", "hello"},
             {"  hello ", "hello"},
             {"\t\n\v\f\r hello \r\n", "hello"},
             {"\xC2\xA0hello\xC2\xA0", "hello"},          // U+00A0 no-break space
             {"\xE3\x80\x80hello\xE3\x80\x80", "hello"},  // U+3000 ideographic space
             {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
              "x\xE2\x80\xAF\xE2\x81\x9F",
              "x"},  // U+0085, U+1680, U+2000, U+200A, U+2028, U+2029 / U+202F, U+205F
             {"\xE2\x80\x8Bhello\xE2\x80\x8B", "\xE2\x80\x8Bhello\xE2\x80\x8B"},  // U+200B stays
             {"\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},  // BOM / U+FEFF is not White_Space
             {"\xE1\xA0\x8Ehi", "\xE1\xA0\x8Ehi"},  // U+180E neither
             {"a b\xC2\xA0"
              "c",
              "a b\xC2\xA0"
              "c"},  // inner white space stays
             {" \xC2\xA0 \xE3\x80\x80 ", ""},
             {" caf\xC3\xA9 ", "caf\xC3\xA9"},
             {" \xE2\x80\xA6", "\xE2\x80\xA6"},
             // Broken input: stops at the first byte that is not a valid white-space character.
             {" \xA0", "\xA0"},
             {"\xC2 ", "\xC2"},
             {" \x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
             {"x\xC2\xA0\x80", "x\xC2\xA0\x80"},  // a stray byte after a space is no space
         }) {
        SCOPED_TRACE(printable(in));
        EXPECT_EQ(trim_unicode_whitespace(in), out);
    }
}

TEST(TrimAsciiWhitespace, TrimsOnlyAsciiBlanks) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    for (auto [in, out] : std::initializer_list<Case>{
             {"", ""},
             {" \t\n\r\f\v", ""},
             {" \t0.2.1\r\n", "0.2.1"},
             {"a b", "a b"},
             {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
             {std::string_view("\0x", 2), std::string_view("\0x", 2)},
         }) {
        SCOPED_TRACE(printable(in));
        EXPECT_EQ(trim_ascii_whitespace(in), out);
    }
}

TEST(TextHelpers, ToastTitleSteps) {
    // The order the message toasts use: remove controls, cut, then trim.
    std::string body = remove_controls("  hello \a ");
    EXPECT_EQ(trim_unicode_whitespace(first_code_points(body, 200)), "hello");
    std::string title(100, 'x');
    EXPECT_EQ(count_code_points(first_code_points(remove_controls(title), 80)), 80u);
}

}  // namespace
}  // namespace vt
