/*
 * Exercises check_manifest, which reads a manifest body for the production target on the stable
 * ring and either returns the linux-x86_64 entry or refuses with a code. The fixture assembles
 * each body from three raw JSON fragments, so a case can swap one member and keep the rest valid.
 * The keys list holds only v1, so anything signed by stranger is an unknown key. The case table
 * also fixes which refusal comes first when several apply: size and shape, then newer than
 * running, then address, then signature presence and encoding, then the key.
 */
#include "updates/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "test_signer.hpp"

namespace vt {
namespace {

using testing::TestKeyPair;

// Every accepted case uses this address. The signed comment below names the same file, and the
// port and beta-path variants of this address are refused as untrusted-origin.
const std::string stable_url =
    "https://updates.vellumtide.invalid/talk/desktop/stable/"
    "VellumtideTalk_1.4.0_production_stable_x64-setup.run";

struct CheckManifest : ::testing::Test {
    // stranger is never added to keys, so its signatures reach unknown-key rather than ok.
    TestKeyPair v1{1};
    TestKeyPair stranger{3};
    std::string v1_text = v1.encoded_public_key();
    std::vector<UpdateKey> keys{{"v1", v1_text}};
    // Every manifest version must compare above 0.2.2 unless a test passes its own running version
    // to outcome.
    Version running = *parse_version("0.2.2");
    // The trusted comment is tab-separated name:value fields, and encoded() gives the text form
    // that is placed into the manifest as a JSON string.
    std::string signature =
        v1.sign("installer",
                "timestamp:1\tfile:VellumtideTalk_1.4.0_production_stable_x64-setup.run\t"
                "version:1.4.0")
            .encoded();

    // Fragments are pasted in raw, so callers pass either already-quoted JSON strings (see quoted)
    // or bare literals such as null, 5 or 443 to test wrong types. For example,
    // manifest("\"1.4.0\"", u, s) yields
    // {"version":"1.4.0","platforms":{"linux-x86_64":{"url":u,"signature":s}}}.
    std::string manifest(std::string_view version_json, std::string_view url_json,
                         std::string_view signature_json) const {
        return R"({"version":)" + std::string(version_json) + R"(,"platforms":{"linux-x86_64":)" +
               R"({"url":)" + std::string(url_json) + R"(,"signature":)" +
               std::string(signature_json) + "}}}";
    }
    std::string good() const {
        return manifest(R"("1.4.0")", quoted(stable_url), quoted(signature));
    }
    // Serialising through nlohmann::json gives correct escapes, so a signature padded with spaces
    // and newlines stays valid JSON and reaches the parser as real whitespace.
    static std::string quoted(std::string_view text) {
        return to_compact_json(nlohmann::json(std::string(text)));
    }

    // "code" or "code@version" for a refusal, "ok" for an entry.
    std::string outcome(std::string_view body, const Version* running_version = nullptr) {
        // A null running_version falls back to the fixture's 0.2.2.
        auto checked = check_manifest(body, UpdateTarget::production, ReleaseRing::stable,
                                      running_version ? *running_version : running, keys);
        if (checked) return "ok";
        std::string text(to_string(checked.error().code));
        // Only the later refusals carry the manifest version, so earlier codes come back bare.
        if (checked.error().version) text += "@" + to_string(*checked.error().version);
        return text;
    }
};

TEST_F(CheckManifest, GivesTheEntryOfAGoodManifest) {
    // Newlines around the JSON text are accepted.
    auto entry = check_manifest("\n" + good() + "\n", UpdateTarget::production, ReleaseRing::stable,
                                running, keys);
    ASSERT_TRUE(entry);
    EXPECT_EQ(to_string(entry->version), "1.4.0");
    EXPECT_EQ(entry->url.href(), stable_url);
    EXPECT_EQ(entry->signature, signature);

    // The signature is handed on trimmed.
    auto padded = check_manifest(
        manifest(R"("v1.4.0")", quoted(stable_url), quoted(" \n" + signature + "\r\n")),
        UpdateTarget::production, ReleaseRing::stable, running, keys);
    // This body also writes the version with a leading v, which is accepted and dropped from the
    // reported version.
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->signature, signature);
}

TEST_F(CheckManifest, RefusesHostileManifestsWithTheirCode) {
    const std::string sig = quoted(signature);
    const std::string url = quoted(stable_url);
    std::string full = good();
    // Spaces after the object keep the JSON valid while the body grows to exactly
    // manifest_size_cap bytes; over_cap is one byte more. This needs good() to be no longer than
    // the cap.
    std::string at_cap = full + std::string(manifest_size_cap - full.size(), ' ');
    std::string over_cap = at_cap + " ";
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    // The size cases show that the version text may be at most 64 bytes including any prefix: 59
    // v's plus "1.4.0" is 64 bytes and passes, while 60 v's is refused. Repeated lower-case v
    // prefixes are stripped, but a capital V is not. Nesting is refused even inside a member that
    // is otherwise ignored, and invalid UTF-8 anywhere fails the whole body. Members other than
    // the linux-x86_64 entry may hold anything.
    const std::vector<Case> cases{
        {"good", good(), "ok"},
        {"64 KiB exactly", at_cap, "ok"},
        {"64 KiB and one byte", over_cap, "bad-manifest"},
        {"empty", "", "bad-manifest"},
        {"not JSON", "version: 1.4.0", "bad-manifest"},
        {"an array", "[" + good() + "]", "bad-manifest"},
        {"trailing data", good() + "x", "bad-manifest"},
        {"deep nesting", std::string(20000, '[') + std::string(20000, ']'), "bad-manifest"},
        {"deep nesting inside",
         R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "," + good().substr(1),
         "bad-manifest"},
        {"60000 v", manifest(quoted(std::string(60000, 'v') + "1.4.0"), url, sig), "bad-manifest"},
        {"64 KiB of v", manifest(quoted(std::string(65536, 'v')), url, sig), "bad-manifest"},
        {"version of 65 bytes", manifest(quoted(std::string(60, 'v') + "1.4.0"), url, sig),
         "bad-manifest"},
        {"version of 64 bytes", manifest(quoted(std::string(59, 'v') + "1.4.0"), url, sig), "ok"},
        {"vv prefix", manifest(R"("vv1.4.0")", url, sig), "ok"},
        {"capital V", manifest(R"("V1.4.0")", url, sig), "bad-manifest"},
        {"v alone", manifest(R"("v")", url, sig), "bad-manifest"},
        {"version as a number", manifest("1.4", url, sig), "bad-manifest"},
        {"version as an integer", manifest("2", url, sig), "bad-manifest"},
        {"version null", manifest("null", url, sig), "bad-manifest"},
        {"version with a NUL escape", manifest(R"("1.4.0\u0000")", url, sig), "bad-manifest"},
        {"raw NUL byte", std::string(R"({"version":"1.4.0")") + '\0' + "}", "bad-manifest"},
        {"not UTF-8", manifest("\"1.4.0\xff\"", url, sig), "bad-manifest"},
        {"not UTF-8 in an ignored member",
         R"({"notes":")"
         "\xc3\x28"
         R"(",)" +
             good().substr(1),
         "bad-manifest"},
        {"version with blanks", manifest(R"(" 1.4.0")", url, sig), "bad-manifest"},
        {"no version", R"({"platforms":{}})", "bad-manifest"},
        {"no platforms", R"({"version":"1.4.0"})", "bad-manifest"},
        {"platforms an array", R"({"version":"1.4.0","platforms":[]})", "bad-manifest"},
        {"only another platform",
         R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":)" + url + "}}}",
         "bad-manifest"},
        {"platform a string", R"({"version":"1.4.0","platforms":{"linux-x86_64":"x"}})",
         "bad-manifest"},
        {"url a number", manifest(R"("1.4.0")", "443", sig), "bad-manifest"},
        {"extra platforms",
         R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"x"},)"
         R"("darwin-aarch64":5,"linux-x86_64":{"url":)" +
             url + R"(,"signature":)" + sig + R"(,"extra":[1]}},"more":{}})",
         "ok"},
        // Not newer than 0.2.2.
        {"same version", manifest(R"("0.2.2")", url, sig), "not-newer"},
        {"older version", manifest(R"("0.2.1")", url, sig), "not-newer"},
        {"pre-release of the same", manifest(R"("0.2.2-rc.1")", url, sig), "not-newer"},
        // The order holds: an older manifest with a bad address is "not-newer".
        {"older and untrusted", manifest(R"("0.2.1")", R"("http://x")", sig), "not-newer"},
        {"explicit :443",
         manifest(R"("1.4.0")",
                  quoted("https://updates.vellumtide.invalid:443/talk/desktop/stable/x.run"), sig),
         "untrusted-origin"},
        {"beta path on stable",
         manifest(R"("1.4.0")",
                  quoted("https://updates.vellumtide.invalid/talk/desktop/beta/x.run"), sig),
         "untrusted-origin"},
        {"no signature", manifest(R"("1.4.0")", url, "null"), "missing-signature"},
        {"signature a number", manifest(R"("1.4.0")", url, "5"), "missing-signature"},
        {"signature of blanks", manifest(R"("1.4.0")", url, R"("   ")"), "missing-signature"},
        {"signature member absent",
         R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":)" + url + "}}}",
         "missing-signature"},
        {"signature of 4097 bytes",
         manifest(R"("1.4.0")", url, quoted(signature + std::string(4097 - signature.size(), ' '))),
         "bad-signature-encoding"},
        // From here on the refusal carries the manifest version.
        {"signature not base64", manifest(R"("v1.4.0")", url, R"("!!")"),
         "bad-signature-encoding@1.4.0"},
        {"signature by a stranger",
         manifest(R"("1.4.0")", url, quoted(stranger.sign("installer", "x").encoded())),
         "unknown-key@1.4.0"},
        // The key pre-check does not verify: a wrong signature by a known key passes here.
        {"known key, wrong installer",
         manifest(R"("1.4.0")", url, quoted(v1.sign("other", "x").encoded())), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SCOPED_TRACE labels any failing expectation with the case name.
        EXPECT_EQ(outcome(c.body), c.expected);
    }
}

// Build metadata takes part in ordering: with 0.2.2+b running, +a is older, +b is equal (and so
// not newer), and only +c passes.
TEST_F(CheckManifest, BuildMetadataOrdersLastAndEqualIsNotNewer) {
    const Version running_with_build = *parse_version("0.2.2+b");
    const std::string url = quoted(stable_url);
    const std::string sig = quoted(signature);
    EXPECT_EQ(outcome(manifest(R"("0.2.2+a")", url, sig), &running_with_build), "not-newer");
    EXPECT_EQ(outcome(manifest(R"("0.2.2+b")", url, sig), &running_with_build), "not-newer");
    EXPECT_EQ(outcome(manifest(R"("0.2.2+c")", url, sig), &running_with_build), "ok");
    // No override is passed, so this compares against 0.2.2, and a pre-release of 0.2.3 still
    // ranks above it.
    EXPECT_EQ(outcome(manifest(R"("0.2.3-rc.1")", url, sig)), "ok");
}

}  // namespace
}  // namespace vt
