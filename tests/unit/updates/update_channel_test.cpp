/*
 * Tests how update URLs are built and checked, and the fixed order of refusal names. manifest_url
 * builds the address of a ring's manifest. check_download_url decides whether an installer address
 * from a manifest may be fetched for a given target, ring and update host. to_string gives each
 * RefusalCode its name, and the tests fix the order of those names.
 */
#include "updates/update_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt {
namespace {

// The expected strings show the parts: https, the host, "talk", a folder for the target ("desktop"
// for production, "desktop-staging" for staging), the ring, then latest.json. A third argument
// replaces the default host, port included.
TEST(ManifestUrl, NamesTheTargetAndRingFolder) {
    EXPECT_EQ(manifest_url(UpdateTarget::production, ReleaseRing::stable),
              "https://updates.vellumtide.invalid/talk/desktop/stable/latest.json");
    EXPECT_EQ(manifest_url(UpdateTarget::production, ReleaseRing::beta),
              "https://updates.vellumtide.invalid/talk/desktop/beta/latest.json");
    EXPECT_EQ(manifest_url(UpdateTarget::staging, ReleaseRing::alpha, "localhost:47443"),
              "https://localhost:47443/talk/desktop-staging/alpha/latest.json");
}

TEST(CheckDownloadUrl, AcceptsOnlyTheRingFolderOnTheUpdateHost) {
    // The defaults are production, stable and the standard update host, so most rows give only the
    // address and whether it is accepted.
    struct Case {
        std::string url;
        bool accepted;
        UpdateTarget target = UpdateTarget::production;
        ReleaseRing ring = ReleaseRing::stable;
        // The host is written without a scheme and may carry a port, as in "localhost:47443" or
        // "[::1]:8443".
        std::string_view host = "updates.vellumtide.invalid";
    };
    const std::string host = "https://updates.vellumtide.invalid";
    const std::string folder = host + "/talk/desktop/stable/";
    // Taken together, the rows accept only the https scheme with its host in any letter case. The
    // host must match exactly, with no trailing dot and no user info. An explicit port, even :443,
    // is allowed only when the host string names it. There may be no query (not even a bare "?")
    // and no fragment. The path must start with the ring's folder in exact case. Dot segments, raw
    // or percent-encoded, are refused, as are percent escapes, whitespace and backslashes. The
    // folder itself with its trailing slash is accepted; without the slash it is refused.
    const std::vector<Case> cases{
        {folder + "VellumtideTalk_1.4.0_x64-setup.run", true},
        {folder, true},
        {"HTTPS://Updates.Vellumtide.Invalid/talk/desktop/stable/x.run", true},
        {host + "/talk/desktop-staging/beta/x.run", true, UpdateTarget::staging, ReleaseRing::beta},
        {"http://updates.vellumtide.invalid/talk/desktop/stable/x.run", false},
        {"ftp://updates.vellumtide.invalid/talk/desktop/stable/x.run", false},
        {"https://evil.invalid/talk/desktop/stable/x.run", false},
        {"https://updates.vellumtide.invalid.evil.invalid/talk/desktop/stable/x.run", false},
        {"https://updates.vellumtide.invalid./talk/desktop/stable/x.run", false},
        {"https://updates.vellumtide.invalid:443/talk/desktop/stable/x.run", false},
        {"https://updates.vellumtide.invalid:8443/talk/desktop/stable/x.run", false},
        {"https://updates.vellumtide.invalid:/talk/desktop/stable/x.run", false},
        {"https:updates.vellumtide.invalid:443/talk/desktop/stable/x.run", false},
        {"https:///updates.vellumtide.invalid:443/talk/desktop/stable/x.run", false},
        {"https://user@updates.vellumtide.invalid/talk/desktop/stable/x.run", false},
        {"https://user:pw@updates.vellumtide.invalid/talk/desktop/stable/x.run", false},
        {"https://:pw@updates.vellumtide.invalid/talk/desktop/stable/x.run", false},
        {folder + "x.run?", false},
        {folder + "x.run?v=1", false},
        {folder + "x.run#top", false},
        {host + "/talk/desktop/beta/x.run", false},
        {host + "/talk/desktop-staging/stable/x.run", false},
        {host + "/talk/desktop/stable", false},
        {host + "/talk/desktop/stablex/x.run", false},
        {host + "/TALK/desktop/stable/x.run", false},
        {folder + "../beta/x.run", false},
        {folder + "a/../x.run", false},
        {folder + "%2e%2e/stable/x.run", false},
        {folder + ".%2e/stable/x.run", false},
        {folder + "x%20y.run", false},
        {folder + "x y.run", false},
        {folder + ".\t./stable/x.run", false},
        {folder + "a\\..\\x.run", false},
        {"https:\\\\updates.vellumtide.invalid/talk/desktop/stable/x.run", false},
        {"/talk/desktop/stable/x.run", false},
        {"", false},
        // A development update host with its port.
        {"https://localhost:47443/talk/desktop/stable/x.run", true, UpdateTarget::production,
         ReleaseRing::stable, "localhost:47443"},
        {"https://localhost/talk/desktop/stable/x.run", false, UpdateTarget::production,
         ReleaseRing::stable, "localhost:47443"},
        {"https://localhost:47444/talk/desktop/stable/x.run", false, UpdateTarget::production,
         ReleaseRing::stable, "localhost:47443"},
        {"https://[::1]:8443/talk/desktop/stable/x.run", true, UpdateTarget::production,
         ReleaseRing::stable, "[::1]:8443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The target, ring and host come from the row, so the same address can be right for one
        // ring and wrong for another.
        auto checked = check_download_url(c.url, c.target, c.ring, c.host);
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!checked) {
            // Every rejection carries the single code "untrusted-origin", so this test cannot tell
            // which rule turned an address away.
            EXPECT_EQ(to_string(checked.error()), "untrusted-origin");
        }
    }
}

TEST(RefusalCode, NamesInTheirFixedOrder) {
    const std::vector<std::string_view> names{"bad-manifest",
                                              "not-newer",
                                              "untrusted-origin",
                                              "missing-signature",
                                              "bad-signature-encoding",
                                              "unknown-key",
                                              "bad-signature",
                                              "missing-signed-version",
                                              "signed-version-mismatch",
                                              "wrong-target",
                                              "missing-signed-ring",
                                              "wrong-ring",
                                              "unknown-signed-flag",
                                              "too-large",
                                              "missing-signed-timestamp",
                                              "stale-signature"};
    // This guards the loop below. The names list must hold exactly as many entries as
    // refusal_code_names, so that casting each index to RefusalCode reaches every code. A new code
    // must be added here at the position of its numeric value.
    ASSERT_EQ(names.size(), refusal_code_names.size());
    for (std::size_t value = 0; value < names.size(); ++value)
        EXPECT_EQ(to_string(static_cast<RefusalCode>(value)), names[value]) << value;
}

}  // namespace
}  // namespace vt
