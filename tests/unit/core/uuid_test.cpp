/*
 * Tests two text helpers: is_uuid_text must accept only the 36-byte hyphenated hex form, in any
 * letter case, and ascii_lower must change only the bytes A to Z. Each table row runs with a trace
 * of its input, so a failing row names itself.
 */
#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/uuid.hpp"

namespace vt {
namespace {

TEST(UuidText, AcceptsOnlyTheCanonicalForm) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // The invalid rows vary one thing each: the length, the hyphens at offsets 8, 13, 18 and 23,
    // the hex digits, or multi-byte and NUL bytes that still add up to 36.
    for (auto [text, valid] : std::initializer_list<Case>{
             {"123e4567-e89b-12d3-a456-426614174000", true},
             {"123E4567-E89B-12D3-A456-426614174000", true},
             {"AbCdEf01-aBcD-eF01-2345-6789abcDEF00", true},
             {"00000000-0000-0000-0000-000000000000", true},
             {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
             {"", false},
             {"123e4567-e89b-12d3-a456-42661417400", false},    // 35 bytes
             {"123e4567-e89b-12d3-a456-4266141740000", false},  // 37 bytes
             {"123e4567e-89b-12d3-a456-426614174000", false},   // hyphen one late
             {"123e456-7e89b-12d3-a456-426614174000", false},   // hyphen one early
             {"123e4567-e89b-12d3-a456_426614174000", false},
             {"123e4567-e89b-12d3-a4564-26614174000", false},
             {"123e4567e89b12d3a456426614174000abcd", false},  // 36 hex digits, no hyphens
             {"123e4567-e89b-12d3-a456-42661417400g", false},
             {"g23e4567-e89b-12d3-a456-426614174000", false},
             {"123e4567-e89b-12d3-a456-42661417400G", false},
             {"{23e4567-e89b-12d3-a456-42661417400}", false},
             {"{123e4567-e89b-12d3-a456-426614174000}", false},
             {" 123e4567-e89b-12d3-a456-42661417400", false},
             {"123e4567-e89b-12d3-a456-42661417400 ", false},
             {"123e4567-e89b-12d3-a456-4266141740\xC3\xA9", false},        // "é" makes 36 bytes
             {"123e4567-e89b-12d3-a456-42661417\xEF\xBC\x90\x30", false},  // fullwidth 0
             {std::string_view("123e4567-e89b-12d3-a456-42661417400\0", 36), false},
             {"123e4567-e89b-12d3-a456-4266141740-0", false},
         }) {
        // Copied to std::string so the trace keeps every byte of the row, the embedded NUL
        // included.
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        // Checks the table itself: a valid row that is not 36 bytes is a typo and stops the loop
        // here.
        ASSERT_TRUE(!valid || text.size() == 36);
        EXPECT_EQ(is_uuid_text(text), valid);
    }
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("123E4567-E89B-12D3-A456-426614174000"),
              "123e4567-e89b-12d3-a456-426614174000");
    // '@', '[', '`' and '{' sit just outside the letter ranges, so a range that is off by one
    // changes one of them.
    EXPECT_EQ(ascii_lower("AZaz@[`{09"), "azaz@[`{09");
    // Non-ASCII letters and their bytes are left exactly as they were.
    EXPECT_EQ(ascii_lower("\xC3\x89TE \xC3\x84"), "\xC3\x89te \xC3\x84");
    // The explicit length keeps the NUL inside the view, and the result must keep all three bytes.
    EXPECT_EQ(ascii_lower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
    EXPECT_EQ(ascii_lower(""), "");
}

}  // namespace
}  // namespace vt
