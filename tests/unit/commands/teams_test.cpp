/*
 * Tests for the Teams invitation path: work-address normalization, message cleaning, percent
 * encoding, the link shape check, and the open_teams_chat command that chains them and hands the
 * link to the simulated URL opener. The free tests exercise the pure functions directly. The Teams
 * fixture goes either through the dispatcher with call, or straight to open_teams_chat with invite
 * and a chosen caller window, so that error texts can be read from the returned outcome.
 */
#include "command_fixture.hpp"
#include "commands/integrations.hpp"

namespace vt {
namespace {

using testing::Settled;

// The percent-encoded default message, expected whenever cleaning leaves the message empty.
constexpr std::string_view default_encoded = "Join%20me%20on%20Vellumtide%20Talk.";

// Builds the expected link by placing the users value right after teams_link_prefix and adding the
// message parameter. Neither value is encoded here, so callers pass encoded text.
std::string link_for(std::string_view users, std::string_view message) {
    return std::string(teams_link_prefix) + std::string(users) + "&message=" + std::string(message);
}

std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

struct Teams : testing::CommandFixture {
    void SetUp() override { ASSERT_TRUE(register_integration_commands(dispatcher)); }

    CommandOutcome invite(std::string_view address, std::string_view message,
                          WindowLabel caller = WindowLabel::main) {
        return open_teams_chat(shell, caller, address, message);
    }
};

TEST(TeamsAddress, WorkAddressRule) {
    struct Case {
        std::string address;
        std::optional<std::string> normalized;  // none: "not a work address"
    };
    // Accepted addresses are trimmed of ASCII and Unicode blanks and lowercased. The local part
    // may hold up to 64 bytes and each domain label up to 63. The domain needs at least two
    // labels, with a final label made of two or more letters. Labels may not start or end with "-"
    // or be empty, and there must be exactly one "@" with non-empty parts on both sides.
    const std::vector<Case> cases{
        {"  Alice.Smith@Example.COM  ", "alice.smith@example.com"},
        {"\t\u00A0bob@example.org\u3000", "bob@example.org"},
        {"o'neil+tag%x_y-z@mail.example.co", "o'neil+tag%x_y-z@mail.example.co"},
        {"a@b-c.d-e.example.travel", "a@b-c.d-e.example.travel"},
        {repeat("a", 64) + "@example.com", repeat("a", 64) + "@example.com"},
        {"x@" + repeat("d", 63) + ".com", "x@" + repeat("d", 63) + ".com"},
        {repeat("a", 65) + "@example.com", std::nullopt},
        {"x@" + repeat("d", 64) + ".com", std::nullopt},
        {"alice@example", std::nullopt},       // single label
        {"alice@example.c", std::nullopt},     // one-letter last label
        {"alice@example.c0m", std::nullopt},   // digit in the last label
        {"alice@-example.com", std::nullopt},  // label starting with "-"
        {"alice@example-.com", std::nullopt},  // label ending with "-"
        {"alice@mail.-x.com", std::nullopt},
        {"alice@example..com", std::nullopt},  // empty label
        {"alice@.example.com", std::nullopt},
        {"alice@example.com.", std::nullopt},
        {"a@b@example.com", std::nullopt},     // two "@"
        {"ali ce@example.com", std::nullopt},  // blank in the local part
        {"alice@exa mple.com", std::nullopt},
        {"alice@ex_ample.com", std::nullopt},
        {"al\"ice@example.com", std::nullopt},
        {"al\u00EFce@example.com", std::nullopt},  // non-ASCII
        {"alice@ex\u00E4mple.com", std::nullopt},
        {"@example.com", std::nullopt},
        {"alice@", std::nullopt},
        {"alice.example.com", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = normalize_work_address(c.address);
        if (c.normalized) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.normalized);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error(), "not a work address");
        }
    }
}

// Only A-Z, a-z, 0-9 and - . _ ~ pass through unchanged. Every other byte, including each byte of
// a UTF-8 sequence, becomes % followed by two uppercase hex digits.
TEST(TeamsLink, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("@ +%'/&=?#"), "%40%20%2B%25%27%2F%26%3D%3F%23");
    EXPECT_EQ(percent_encode("\u00E9\xff"), "%C3%A9%FF");
    // The explicit length of 1 passes the NUL byte itself rather than an empty string.
    EXPECT_EQ(percent_encode(std::string_view("\0", 1)), "%00");
}

TEST(TeamsLink, MessageCleaning) {
    struct Case {
        std::string message;
        std::string cleaned;
    };
    // C0 controls, DEL and C1 controls are removed wherever they appear, and blanks are trimmed
    // only at the ends. A message left empty becomes teams_default_message. The limit counts
    // characters, not bytes: 600 two-byte characters are cut to 500.
    const std::vector<Case> cases{
        {"", std::string(teams_default_message)},
        {"\x01\x1f\x7f\u0085\u009f\t\r\n", std::string(teams_default_message)},
        {" \u00A0 \u3000 ", std::string(teams_default_message)},
        {"  Hi there! \n", "Hi there!"},
        {"line\none\ttab", "lineonetab"},
        {"caf\u00E9 \u263A", "caf\u00E9 \u263A"},
        // Controls are dropped before the 500 characters are counted.
        {repeat("\x01", 100) + repeat("a", 600), repeat("a", 500)},
        // The cut comes before the trim.
        {repeat("a", 499) + " b", repeat("a", 499)},
        {repeat("\u00E9", 600), repeat("\u00E9", 500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(clean_teams_message(c.message), c.cleaned);
    }
}

TEST(TeamsLink, LinkRule) {
    struct Case {
        std::string link;
        bool valid;
    };
    // A valid link has teams_link_prefix, a non-empty users value, then exactly one message
    // parameter and nothing after it. Both values must be fully encoded, so a raw "@", "+" or "/"
    // fails. A differing path, an upper-case scheme or a web address is also refused.
    const std::vector<Case> cases{
        {link_for("a%40example.com", "hi"), true},
        {link_for("a%40example.com", ""), true},
        {link_for("", "hi"), false},
        {link_for("a%40example.com", "hi") + "&x=1", false},
        {link_for("a%40example.com", "h+i"), false},
        {link_for("a@example.com", "hi"), false},
        {link_for("a%40example.com", "h/i"), false},
        {std::string(teams_link_prefix) + "a%40example.com&messag=hi", false},
        {std::string(teams_link_prefix) + "a%40example.com&mess", false},
        {std::string(teams_link_prefix) + "a%40example.com", false},
        {"msteams:/l/chat/0/1?users=a%40example.com&message=hi", false},
        {"MSTEAMS:/l/chat/0/0?users=a%40example.com&message=hi", false},
        {"https://teams.microsoft.com/l/chat/0/0?users=a%40example.com&message=hi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(is_teams_chat_link(c.link), c.valid);
    }
    const std::string users = "a%40example.com";
    // fixed is the length of the link with an empty message, so the padding brings the whole link
    // to exactly 4096 bytes, which is accepted, and to 4097 bytes, which is refused.
    const std::size_t fixed = link_for(users, "").size();
    EXPECT_TRUE(is_teams_chat_link(link_for(users, repeat("a", 4096 - fixed))));
    EXPECT_FALSE(is_teams_chat_link(link_for(users, repeat("a", 4097 - fixed))));
}

TEST_F(Teams, OpensTheBuiltLink) {
    Settled got = call("open_teams_chat",
                       R"({"address":"  Alice.Smith@Example.COM ","message":"Hi Alice!"})");
    EXPECT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.text, "null");
    ASSERT_EQ(sim.url_opener.opened.size(), 1u);
    // The address is trimmed and lowercased before its "@" is encoded, and the message's space and
    // "!" are encoded.
    EXPECT_EQ(sim.url_opener.opened[0], link_for("alice.smith%40example.com", "Hi%20Alice%21"));
}

TEST_F(Teams, EmptyOrControlOnlyMessageSendsTheDefault) {
    // Blanks alone also trim to empty, so all three messages fall back to the default.
    for (std::string_view message : {"", "\x01\x02\x7f", "   "}) {
        SCOPED_TRACE(message);
        sim.url_opener.opened.clear();
        ASSERT_TRUE(invite("bob@example.org", message));
        ASSERT_EQ(sim.url_opener.opened.size(), 1u);
        EXPECT_EQ(sim.url_opener.opened[0], link_for("bob%40example.org", default_encoded));
    }
}

TEST_F(Teams, LongMessagesAreCutOrRefusedByTheirSize) {
    // 2000 bytes of two-byte characters: cut to 500 characters; the link fits.
    const std::string two_byte = repeat("\u00E9", 1000);
    ASSERT_EQ(two_byte.size(), 2000u);
    ASSERT_TRUE(invite("bob@example.org", two_byte));
    ASSERT_EQ(sim.url_opener.opened.size(), 1u);
    EXPECT_EQ(sim.url_opener.opened[0], link_for("bob%40example.org", repeat("%C3%A9", 500)));

    // 2000 bytes of three-byte characters: 500 of them encode to 4500 bytes, too long a link.
    const std::string three_byte = repeat("\u20AC", 666) + "ab";
    ASSERT_EQ(three_byte.size(), 2000u);
    auto refused = invite("bob@example.org", three_byte);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a Teams chat link");

    // More than 2000 bytes is refused before any cleaning, so nothing is opened. The 2000-byte
    // messages above were allowed past this check.
    auto too_long = invite("bob@example.org", repeat("a", 2001));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "too long");
    // The count is still the one link from the two-byte message.
    EXPECT_EQ(sim.url_opener.opened.size(), 1u);  // nothing more was opened
}

TEST_F(Teams, AddressLengthIsCheckedAsReceived) {
    // 64 + 1 + 189 = 254 bytes: the longest address there can be.
    const std::string longest =
        repeat("a", 64) + "@" + repeat("b", 63) + "." + repeat("c", 63) + "." + repeat("d", 61);
    ASSERT_EQ(longest.size(), 254u);
    EXPECT_TRUE(invite(longest, "hi"));

    // Length is checked before trimming, so these 256 bytes are refused even though 254 would
    // remain.
    auto padded = invite(" " + longest + " ", "hi");  // would fit once trimmed
    ASSERT_FALSE(padded);
    EXPECT_EQ(padded.error(), "too long");
    // "b" is a single-label domain, which fails the address rule.
    auto bad = invite("a@b", "hi");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a work address");
    EXPECT_EQ(sim.url_opener.opened.size(), 1u);
}

TEST_F(Teams, CallerAndOpenerFailures) {
    auto from_heads = invite("bob@example.org", "hi", WindowLabel::heads);
    ASSERT_FALSE(from_heads);
    // Calls from the heads window are refused before any link is built or opened.
    EXPECT_EQ(from_heads.error(), "only the main window invites");
    EXPECT_TRUE(sim.url_opener.opened.empty());

    // A refusing opener turns an otherwise valid invitation into a failed reply.
    sim.url_opener.refuse = true;
    Settled got = call("open_teams_chat", R"({"address":"bob@example.org","message":"hi"})");
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, "Teams did not open");
}

// Argument decoding rejects a missing key, a null and an array alike, naming the key in the error,
// and never reaches the opener.
TEST_F(Teams, BothArgumentsAreRequiredStrings) {
    EXPECT_EQ(call("open_teams_chat", R"({"address":"bob@example.org"})").text,
              "invalid args for command open_teams_chat: key message: missing");
    EXPECT_EQ(call("open_teams_chat", R"({"address":"bob@example.org","message":null})").text,
              "invalid args for command open_teams_chat: key message: expected a string");
    EXPECT_EQ(call("open_teams_chat", R"({"address":["bob@example.org"],"message":""})").text,
              "invalid args for command open_teams_chat: key address: expected a string");
    EXPECT_TRUE(sim.url_opener.opened.empty());
}

}  // namespace
}  // namespace vt
