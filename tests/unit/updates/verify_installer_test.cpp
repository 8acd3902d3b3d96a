/*
 * Tests verify_installer, which takes an installer digest, a minisign signature text, the expected
 * version, target and ring, and a list of trusted keys. It returns either a verified update or a
 * refusal code. Every signature is made for real with test key pairs, so each case varies only one
 * thing: a trusted comment field, the encoding or structure of the signature text, the signing
 * key, or the size. refusal() flattens a result to "verified" or the refusal code's name so the
 * cases can be written as tables. The tests also pin down the order of the checks: size first, and
 * the version field before the file name.
 */
#include "updates/verify_installer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_signer.hpp"
#include "updates/minisign.hpp"

namespace vt {
namespace {

using testing::SignatureKind;
using testing::SignatureLines;
using testing::TestKeyPair;

// The digest in the fixture is computed from these bytes, so a signature over any other bytes must
// fail.
constexpr std::string_view installer = "#!/bin/sh\necho installing Vellumtide Talk 1.4.0\n";
constexpr std::string_view good_file = "VellumtideTalk_1.4.0_production_stable_x64-setup.run";

// The defaults match good_file and the expected version, so comment() with no arguments is the
// accepted trusted comment.
std::string comment(std::string_view file = good_file, std::string_view version = "1.4.0",
                    std::string_view timestamp = "1700000000") {
    return "timestamp:" + std::string(timestamp) + "\tfile:" + std::string(file) +
           "\tversion:" + std::string(version);
}

// Only v1 and recovery are placed in list. A signature by stranger therefore names a key id that
// no listed key has.
struct Keys {
    TestKeyPair v1{1};
    TestKeyPair recovery{2};
    TestKeyPair stranger{3};
    std::string v1_text = v1.encoded_public_key();
    std::string recovery_text = recovery.encoded_public_key();
    std::vector<UpdateKey> list{{"v1", v1_text}, {"recovery", recovery_text}};
};

struct VerifyInstaller : ::testing::Test {
    Keys keys;
    InstallerDigest digest = digest_of(testing::bytes_of(installer));
    // The dereference assumes "1.4.0" parses, which the accepting test relies on.
    Version expected = *parse_version("1.4.0");

    std::expected<VerifiedUpdate, RefusalCode> verify(
        std::string_view signature, UpdateTarget target = UpdateTarget::production,
        ReleaseRing ring = ReleaseRing::stable) {
        return verify_installer(digest, signature, expected, target, ring, keys.list);
    }
    std::string refusal(std::string_view signature, UpdateTarget target = UpdateTarget::production,
                        ReleaseRing ring = ReleaseRing::stable) {
        auto verified = verify(signature, target, ring);
        return verified ? "verified" : std::string(to_string(verified.error()));
    }
};

TEST_F(VerifyInstaller, AcceptsTheReleaseItsTrustedCommentNames) {
    auto verified = verify(keys.v1.sign(installer, comment()).encoded());
    ASSERT_TRUE(verified) << to_string(verified.error());
    // The version, key label, signed timestamp and security flag all come out of the verified
    // trusted comment.
    EXPECT_EQ(*verified, (VerifiedUpdate{expected, "v1", 1700000000, false}));

    // A "_security" piece between the ring and the suffix sets the security flag.
    auto security = verify(keys.v1
                               .sign(installer, comment("VellumtideTalk_1.4.0_production_stable_"
                                                        "security_x64-setup.run"))
                               .encoded());
    ASSERT_TRUE(security);
    EXPECT_TRUE(security->security);
}

TEST_F(VerifyInstaller, TheRecoveryKeyVerifiesUnderItsOwnLabel) {
    auto verified = verify(keys.recovery.sign(installer, comment()).encoded());
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->key_label, "recovery");

    // A key text that yields no key id is passed over, not fatal.
    std::vector<UpdateKey> with_broken{{"v1", "not base64"}, {"recovery", keys.recovery_text}};
    // "not base64" yields no key id and is skipped, so the lookup reaches the recovery entry and
    // verifies under it.
    auto past_broken =
        verify_installer(digest, keys.recovery.sign(installer, comment()).encoded(), expected,
                         UpdateTarget::production, ReleaseRing::stable, with_broken);
    ASSERT_TRUE(past_broken);
    EXPECT_EQ(past_broken->key_label, "recovery");
}

// Every refusal the trusted comment can cause, and the texts that pass, each signed for real
// so that nothing but the named field is wrong.
TEST_F(VerifyInstaller, TrustedCommentFieldsDecideAfterTheSignatureHolds) {
    // target and ring default to production and stable, which are what good_file names.
    struct Case {
        std::string comment;
        std::string expected;
        UpdateTarget target = UpdateTarget::production;
        ReleaseRing ring = ReleaseRing::stable;
    };
    const std::string run = "_x64-setup.run";
    // The file name must be the exact prefix, the version, the target, the ring, an optional
    // lowercase "security" flag and the suffix. A missing ring gives missing-signed-ring, and any
    // other shape or a case change gives wrong-target. The version field may carry leading v's,
    // but blanks, build metadata or only two parts are refused. The timestamp accepts a leading
    // blank, one plus sign and a trailing blank, and values up to 18446744073709551615, the
    // largest 64-bit unsigned value; one more is refused.
    const std::vector<Case> cases{
        {comment(), "verified"},
        {comment("VellumtideTalk_1.4.0_x64-setup.run"), "missing-signed-ring"},
        {comment("VellumtideTalk_1.4.0_production" + run), "missing-signed-ring"},
        {comment("VellumtideTalk_1.4.0_production_stable_urgent" + run), "unknown-signed-flag"},
        {comment("VellumtideTalk_1.4.0_production_stable_Security" + run), "unknown-signed-flag"},
        {comment("VellumtideTalk_1.4.0_staging_stable" + run), "wrong-target"},
        {comment("VellumtideTalk_1.4.0_staging_stable" + run), "verified", UpdateTarget::staging},
        {comment("VellumtideTalk_1.4.0_x64-setup.run"), "wrong-target", UpdateTarget::staging},
        {comment("VellumtideTalk_1.4.0_Production_stable" + run), "wrong-target"},
        {comment("VellumtideTalk_1.4.0__stable" + run), "wrong-target"},
        {comment("VellumtideTalk_1.4.0_production_stable_security_x" + run), "wrong-target"},
        {comment("VellumtideTalk_1.4.0_production_stable_x64-setup.exe"), "wrong-target"},
        {comment("vellumtidetalk_1.4.0_production_stable" + run), "wrong-target"},
        {comment("VellumtideTalk_" + run), "wrong-target"},
        {"timestamp:1700000000\tversion:1.4.0", "wrong-target"},
        {comment("VellumtideTalk_1.4.0_production_beta" + run), "wrong-ring"},
        {comment("VellumtideTalk_1.4.0_production_beta" + run), "verified",
         UpdateTarget::production, ReleaseRing::beta},
        {comment("VellumtideTalk_1.4.0_production_Stable" + run), "wrong-ring"},
        {comment("VellumtideTalk_1.4.1_production_stable" + run), "signed-version-mismatch"},
        {comment("VellumtideTalk_v1.4.0_production_stable" + run), "signed-version-mismatch"},
        {comment(good_file, "1.4.1"), "signed-version-mismatch"},
        {comment(good_file, " 1.4.0"), "signed-version-mismatch"},
        {comment(good_file, "1.4.0+build.7"), "signed-version-mismatch"},
        {comment(good_file, "1.4"), "signed-version-mismatch"},
        {comment(good_file, "v1.4.0"), "verified"},
        {comment(good_file, "vvv1.4.0"), "verified"},
        {"timestamp:1700000000\tfile:" + std::string(good_file), "missing-signed-version"},
        {"timestamp:1700000000\tfile:" + std::string(good_file) + "\tVersion:1.4.0",
         "missing-signed-version"},
        {"timestamp:1700000000\tfile:" + std::string(good_file) + "\txversion:1.4.0",
         "missing-signed-version"},
        {comment(good_file, "1.4.0", "-5"), "missing-signed-timestamp"},
        {comment(good_file, "1.4.0", ""), "missing-signed-timestamp"},
        {comment(good_file, "1.4.0", "17e8"), "missing-signed-timestamp"},
        {comment(good_file, "1.4.0", "++42"), "missing-signed-timestamp"},
        {comment(good_file, "1.4.0", "18446744073709551616"), "missing-signed-timestamp"},
        {"file:" + std::string(good_file) + "\tversion:1.4.0", "missing-signed-timestamp"},
        {comment(good_file, "1.4.0", " 42"), "verified"},
        {comment(good_file, "1.4.0", "+42 "), "verified"},
        {comment(good_file, "1.4.0", "18446744073709551615"), "verified"},
        // Repeated fields: the first one counts. Empty pieces from extra tabs are harmless.
        {comment() + "\tversion:9.9.9\tfile:VellumtideTalk_9.9.9_staging_beta" + run, "verified"},
        {"version:9.9.9\t" + comment(), "signed-version-mismatch"},
        {"\t\t" + comment() + "\t\t", "verified"},
        // The version field is checked before the file name.
        {comment("VellumtideTalk_1.4.0_staging_beta_urgent" + run, "2.0.0"),
         "signed-version-mismatch"},
    };
    // Each comment is signed freshly with v1, so the signature always holds and only the comment
    // decides the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(refusal(keys.v1.sign(installer, c.comment).encoded(), c.target, c.ring),
                  c.expected);
    }
}

TEST_F(VerifyInstaller, RefusesHostileSignatureTexts) {
    const SignatureLines good = keys.v1.sign(installer, comment());
    // Copies the good lines, applies one edit and re-encodes them, so exactly one line differs
    // from a valid signature.
    auto edited = [&](auto edit) {
        SignatureLines lines = good;
        edit(lines);
        return lines.encoded();
    };
    auto signature_line_of = [&](std::string raw) { return testing::base64(raw); };
    // The decoded signature line is sliced below: its first two bytes carry the algorithm, the
    // bytes up to offset 10 the key id, and its full length is 74, since 73 bytes is one short.
    const std::string raw_signature = *decode_base64(good.signature);
    const SignatureLines other = keys.v1.sign("another installer", comment());

    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // Padding to 4097 bytes with blanks is refused, while padding to exactly 4096 with newlines
    // verifies. The cap therefore counts the whole text, blanks included. Both appends assume the
    // encoded text is not already longer than the target.
    std::string oversized = good.encoded();
    oversized.append(4097 - oversized.size(), ' ');
    std::string at_cap = good.encoded();
    at_cap.append(4096 - at_cap.size(), '\n');
    const std::vector<Case> cases{
        {"empty", "", "missing-signature"},
        {"blanks only", " \t\r\n ", "missing-signature"},
        {"4097 bytes of a good signature and blanks", oversized, "bad-signature-encoding"},
        {"4096 bytes of a good signature and blanks", at_cap, "verified"},
        {"4097 bytes of base64", std::string(4097, 'A'), "bad-signature-encoding"},
        {"not base64", "!!!!", "bad-signature-encoding"},
        {"url-safe base64",
         [&] {
             std::string text = good.encoded();
             // Swaps + and / for their url-safe forms. If the text has neither character, "-_" is
             // used instead so that the case still tests url-safe characters.
             for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
             return text == good.encoded() ? std::string("-_") : text;
         }(),
         "bad-signature-encoding"},
        {"padding removed",
         [&] {
             // Strips the padding. If there was none, an extra '=' is added instead so that the
             // text still differs from the good one.
             std::string text = good.encoded();
             while (text.ends_with('=')) text.pop_back();
             return text == good.encoded() ? text + "=" : text;
         }(),
         "bad-signature-encoding"},
        {"not UTF-8 inside", testing::base64("untrusted comment: \xff\n" + good.signature + "\n"),
         "bad-signature-encoding"},
        {"no key line", testing::base64("untrusted comment: x\n\n  \n"), "bad-signature-encoding"},
        {"key line of 9 bytes", edited([&](SignatureLines& l) {
             l.signature = signature_line_of(raw_signature.substr(0, 9));
         }),
         "bad-signature-encoding"},
        {"signature line one byte short", edited([&](SignatureLines& l) {
             l.signature = signature_line_of(raw_signature.substr(0, 73));
         }),
         "bad-signature-encoding"},
        {"signature line one byte long",
         edited([&](SignatureLines& l) { l.signature = signature_line_of(raw_signature + "x"); }),
         "bad-signature-encoding"},
        {"unknown algorithm", edited([&](SignatureLines& l) {
             l.signature = signature_line_of("EX" + raw_signature.substr(2));
         }),
         "bad-signature-encoding"},
        {"global signature one byte short", edited([&](SignatureLines& l) {
             // The global line is decoded, its first byte dropped and the rest re-encoded, so it
             // is valid base64 of the wrong length.
             l.global = signature_line_of(decode_base64(l.global)->substr(1));
         }),
         "bad-signature-encoding"},
        {"global signature not base64", edited([&](SignatureLines& l) { l.global += "*"; }),
         "bad-signature-encoding"},
        {"trusted comment prefix without its blank",
         edited([&](SignatureLines& l) { l.trusted = "trusted comment:" + l.trusted.substr(17); }),
         "bad-signature-encoding"},
        {"three lines",
         testing::base64(good.untrusted + "\n" + good.signature + "\n" + good.trusted),
         "bad-signature-encoding"},
        {"blank after the signature line", edited([&](SignatureLines& l) { l.signature += " "; }),
         "bad-signature-encoding"},
        {"carriage returns alone", good.encoded("\r"), "bad-signature-encoding"},
        {"CRLF line ends", good.encoded("\r\n"), "verified"},
        {"surrounded by blanks", "  \n" + good.encoded() + "\r\n ", "verified"},
        {"lines after the fourth", testing::base64(good.file() + "trailing junk\n"), "verified"},
        {"signed by a key not built in", keys.stranger.sign(installer, comment()).encoded(),
         "unknown-key"},
        {"trusted comment changed", edited([&](SignatureLines& l) {
             // The trusted comment is changed after signing. The global signature still covers the
             // old text, so the result is bad-signature, not an encoding refusal.
             l.trusted = "trusted comment: " + comment(good_file, "1.4.0", "1800000000");
         }),
         "bad-signature"},
        {"signature of another installer", other.encoded(), "bad-signature"},
        {"global signature of another file",
         edited([&](SignatureLines& l) { l.global = other.global; }), "bad-signature"},
        {"legacy signature", keys.v1.sign(installer, comment(), SignatureKind::legacy).encoded(),
         "bad-signature"},
        {"pre-hashed mark on a legacy signature", edited([&](SignatureLines& l) {
             // The legacy line is given the "ED" algorithm bytes the good signature carries. Its
             // signature bytes are still legacy ones, so the signature check fails.
             const auto legacy = keys.v1.sign(installer, comment(), SignatureKind::legacy);
             l = legacy;
             l.signature = signature_line_of("ED" + decode_base64(legacy.signature)->substr(2));
         }),
         "bad-signature"},
        {"v1's signature under the recovery key id", edited([&](SignatureLines& l) {
             // The key id picks which listed key checks the signature, so v1's bytes are checked
             // against the recovery key and fail.
             l.signature =
                 signature_line_of("ED" + keys.recovery.key_id() + raw_signature.substr(10));
         }),
         "bad-signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.text), c.expected);
    }
}

// A size one over the cap is refused as too-large even with an empty signature, so the size check
// runs before the text is parsed.
TEST_F(VerifyInstaller, SizeCapComesFirst) {
    const std::string signature = keys.v1.sign(installer, comment()).encoded();
    InstallerDigest big = digest;
    big.size = installer_size_cap + 1;
    for (std::string_view text : {std::string_view(signature), std::string_view()}) {
        auto verified = verify_installer(big, text, expected, UpdateTarget::production,
                                         ReleaseRing::stable, keys.list);
        ASSERT_FALSE(verified);
        EXPECT_EQ(to_string(verified.error()), "too-large");
    }
    // At the cap the size is not what decides; the digest still has to match.
    big.size = installer_size_cap;
    // At exactly installer_size_cap the size passes, and the unchanged digest still verifies.
    EXPECT_TRUE(verify_installer(big, signature, expected, UpdateTarget::production,
                                 ReleaseRing::stable, keys.list));
}

// Distinct key ids make each built-in key unambiguous when a signature names its key id.
TEST(BuiltInUpdateKeys, AreTheBuildsTwoKeysInOrder) {
    auto keys = built_in_update_keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].label, "v1");
    EXPECT_EQ(keys[1].label, "recovery");
    // Each yields a key id, and they differ, so a signature can name exactly one.
    auto first = key_id_of(keys[0].encoded);
    auto second = key_id_of(keys[1].encoded);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace vt
