// The updater against real signatures: made by the minisign command (Debian's) and by the
// release tool, read back by the shell's manifest check, installer verification and floor,
// and the release tool's output verified by the minisign command; the publisher signature
// the release tool appends, checked by the shell's code.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "platform/linux/curl_http.hpp"
#include "platform/sim/sim_paths.hpp"
#include "support/code_signing_pki.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"
#include "updates/installer_digest.hpp"
#include "updates/manifest.hpp"
#include "updates/minisign.hpp"
#include "updates/publisher_signature.hpp"
#include "updates/signed_floor.hpp"
#include "updates/verify_installer.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::write_bytes;

// Views the string's characters as unsigned bytes without copying, so the span is only valid while
// the text's storage lives; for example, bytes_of("tampered") points into the literal, and
// bytes_of(tampered) points into that local string.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using testing::Ran;
using testing::run;

// Detects the minisign command by whether "minisign -v" exits with status 0.
bool minisign_installed() {
    // The function-local static is initialised on the first call only, so the command is probed
    // once per process and every later caller gets the same answer.
    static const bool installed = run({"minisign", "-v"}).status == 0;
    return installed;
}

// Expands to an if statement around GTEST_SKIP. Placed in SetUp, it marks each test skipped before
// its body runs, so a missing minisign command never shows up as a failure.
#define REQUIRE_MINISIGN()                                                               \
    if (!minisign_installed())                                                           \
    GTEST_SKIP() << "the minisign command is not installed (apt-get install minisign); " \
                    "these tests check interoperability with it"

// Paths of one key pair generated by the minisign command, plus the two text forms of its public
// key that the tests need: one for the shell's key list and one for "minisign -V -P".
struct CliKey {
    fs::path secret;
    fs::path public_file;
    std::string encoded;   // base64 of the public key file, as the build settings hold it
    std::string key_line;  // for minisign -P
};

// Generates an unencrypted key pair (-W) named after name inside folder. A failed run is reported
// through EXPECT_EQ rather than aborting, and the later fields are then left empty.
CliKey generate_key(const fs::path& folder, std::string_view name) {
    CliKey key{
        folder / (std::string(name) + ".key"), folder / (std::string(name) + ".pub"), {}, {}};
    const Ran made =
        run({"minisign", "-G", "-W", "-p", key.public_file.string(), "-s", key.secret.string()});
    EXPECT_EQ(made.status, 0) << made.output;
    // An unreadable public key file gives empty text, so encoded becomes the base64 of nothing and
    // both getline calls fail, leaving key_line empty.
    const std::string text = file_bytes(key.public_file).value_or("");
    key.encoded = encode_base64(text);
    // A minisign public key file holds an untrusted comment line and then the base64 key line. The
    // first getline reads the comment, and the second overwrites it with the key line that -P
    // expects.
    std::istringstream lines(text);
    std::getline(lines, key.key_line);
    std::getline(lines, key.key_line);
    return key;
}

// Carries the version, target and ring that the default comment, manifest and checks expect. Each
// refusal case below swaps out exactly one of those parts.
constexpr std::string_view good_name = "VellumtideTalk_1.4.0_production_stable_x64-setup.run";

// Builds the tab-separated trusted comment the shell reads. The defaults give
// "timestamp:1714000000\tfile:VellumtideTalk_1.4.0_production_stable_x64-setup.run\tversion:1.4.0",
// and each refusal case overrides a single field.
std::string comment(std::string_view timestamp = "1714000000", std::string_view file = good_name,
                    std::string_view version = "1.4.0") {
    return "timestamp:" + std::string(timestamp) + "\tfile:" + std::string(file) +
           "\tversion:" + std::string(version);
}

class MinisignInterop : public ::testing::Test {
protected:
    // Runs once for the whole suite, so all tests, including those of ReleaseTool, share the three
    // key pairs. When minisign is absent it returns early and leaves them empty; SetUp then skips
    // every test before any of them is used.
    static void SetUpTestSuite() {
        if (!minisign_installed()) return;
        // The key folder is suite-wide and outlives each test's own temp folder; TearDownTestSuite
        // deletes it after the last test.
        folder_ = std::make_unique<testing::TempFolder>();
        v1_ = generate_key(folder_->path(), "v1");
        recovery_ = generate_key(folder_->path(), "recovery");
        stranger_ = generate_key(folder_->path(), "stranger");
    }
    static void TearDownTestSuite() { folder_.reset(); }

    // The skip must come first so that nothing below runs without minisign. Pointing the settings
    // folder into this test's temp folder gives each test its own signed-floor.json.
    void SetUp() override {
        REQUIRE_MINISIGN();
        paths.settings_ = temp.path() / "config";
        write_bytes(installer, "#!/bin/sh\necho Vellumtide Talk 1.4.0\n");
    }

    // A signature made by the minisign command, as the base64 text a manifest carries.
    std::string cli_sign(const CliKey& key, std::string_view trusted_comment, bool legacy = false,
                         const fs::path* file = nullptr) {
        // Every call writes to the same out.minisig and reads it back at once, so a later call
        // safely overwrites an earlier one. A failed run yields the base64 of empty text.
        const fs::path signature = temp / "out.minisig";
        std::vector<std::string> args{"minisign", "-S",
                                      "-s",       key.secret.string(),
                                      "-m",       (file ? *file : installer).string(),
                                      "-x",       signature.string(),
                                      "-t",       std::string(trusted_comment)};
        // Inserting at position 2 puts -l straight after "-S", which asks minisign for a legacy
        // signature; the shell refuses such a signature as bad-signature.
        if (legacy) args.insert(args.begin() + 2, "-l");
        const Ran signed_ = run(args);
        EXPECT_EQ(signed_.status, 0) << signed_.output;
        return encode_base64(file_bytes(signature).value_or(""));
    }

    // Builds latest.json the way the release tool lays it out. ordered_json keeps "version" before
    // "platforms", and the only platform entry is linux-x86_64.
    static std::string manifest(std::string_view version, std::string_view url,
                                std::string_view signature) {
        nlohmann::ordered_json body;
        body["version"] = version;
        body["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
        return to_compact_json(body);
    }
    static std::string stable_url(std::string_view name = good_name) {
        return "https://updates.vellumtide.invalid/talk/desktop/stable/" + std::string(name);
    }

    // A whole check over the shell's code: manifest, installer verification, floor.
    // "accepted by <label>" or the refusal code.
    std::string check(std::string_view body, const InstallerDigest& digest,
                      ReleaseRing ring = ReleaseRing::stable,
                      std::string_view host = config::update_host) {
        // Trusts v1 and recovery but not stranger, so a stranger signature yields unknown-key
        // while a recovery signature is accepted under its own label.
        const std::vector<UpdateKey> keys{{"v1", v1_.encoded}, {"recovery", recovery_.encoded}};
        // The running version is 0.2.2, so a manifest that offers 0.2.2 is refused as not-newer.
        const auto entry = check_manifest(body, UpdateTarget::production, ring,
                                          *parse_version("0.2.2"), keys, host);
        // The stages run in a fixed order (manifest, then installer verification, then floor) and
        // stop at the first refusal. A case therefore reports the code of the earliest stage that
        // refuses it.
        if (!entry) return std::string(to_string(entry.error().code));
        const auto verified = verify_installer(digest, entry->signature, entry->version,
                                               UpdateTarget::production, ring, keys);
        if (!verified) return std::string(to_string(verified.error()));
        // Only a fully verified update reaches the floor. After acceptance the floor file holds
        // that update's timestamp, as the replay test checks.
        const auto accepted =
            accept_above_floor(paths, UpdateTarget::production, ring, *verified, diagnostics);
        if (!accepted) return std::string(to_string(accepted.error()));
        return "accepted by " + accepted->key_label;
    }
    // Hashes the file in 1 MiB chunks. The loop continues when read fails with a positive gcount
    // so that the final partial chunk is hashed; for example, a 40-byte file gives one failed read
    // with gcount 40, and the next read with gcount 0 ends the loop.
    InstallerDigest digest_of_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        InstallerHasher hasher;
        std::vector<char> buffer(1 << 20);
        // An unopenable file fails the first read with gcount 0, so the digest is that of empty
        // input.
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
               in.gcount() > 0)
            hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()),
                           static_cast<std::size_t>(in.gcount())});
        return hasher.finish();
    }

    // Static inline members are shared by every test of this fixture and of ReleaseTool, and are
    // filled once by SetUpTestSuite.
    static inline std::unique_ptr<testing::TempFolder> folder_;
    static inline CliKey v1_, recovery_, stranger_;
    testing::TempFolder temp;
    // Members initialise in declaration order, so temp exists before installer takes its path from
    // it.
    fs::path installer = temp / "installer.run";
    sim::SimPaths paths;
    // Collects what accept_above_floor writes while checking the floor.
    std::ostringstream diagnostics;
};

TEST_F(MinisignInterop, EveryRefusalFromSignaturesMadeByTheMinisignCommand) {
    // Hashed after SetUp has written the installer script. Every signature below is made over that
    // same file.
    const InstallerDigest digest = digest_of_file(installer);
    const std::string good = cli_sign(v1_, comment());
    const std::string url = stable_url();
    // A real installer one byte over the cap (sparse, so it takes no space).
    const fs::path huge = temp / "huge.run";
    {
        // The one-byte file is extended by resize_file to one byte over the cap. The extra length
        // is a hole, so the file reaches the size without taking disk space.
        std::ofstream(huge, std::ios::binary).put('x');
        fs::resize_file(huge, installer_size_cap + 1);
    }
    const InstallerDigest huge_digest = digest_of_file(huge);
    // Confirms the hasher counted every byte, so the too-large case really exceeds the cap by
    // exactly one.
    ASSERT_EQ(huge_digest.size, installer_size_cap + 1);
    // A minisig file has four lines. rfind starts at size - 2 to step over the final newline, and
    // the cut just after the previous newline keeps the first three lines, which the shell must
    // refuse as bad-signature-encoding.
    std::string three_lines = *decode_base64(good);
    three_lines.resize(three_lines.rfind('\n', three_lines.size() - 2) + 1);

    struct Case {
        std::string name;
        std::string body;
        InstallerDigest digest;
        std::string expected;
        std::optional<std::string> floor = std::nullopt;  // signed-floor.json before the check
    };
    const std::string suffix = "_x64-setup.run";
    // Every case changes one thing from "good", so the expected code names the single check that
    // the change trips.
    const std::vector<Case> cases{
        {"good", manifest("1.4.0", url, good), digest, "accepted by v1"},
        {"recovery key", manifest("1.4.0", url, cli_sign(recovery_, comment())), digest,
         "accepted by recovery"},
        {"bad-manifest", manifest("1.4", url, good).substr(1), digest, "bad-manifest"},
        {"not-newer", manifest("0.2.2", url, good), digest, "not-newer"},
        {"untrusted-origin", manifest("1.4.0", "http://updates.vellumtide.invalid/x", good), digest,
         "untrusted-origin"},
        {"missing-signature", manifest("1.4.0", url, " "), digest, "missing-signature"},
        {"bad-signature-encoding", manifest("1.4.0", url, encode_base64(three_lines)), digest,
         "bad-signature-encoding"},
        {"unknown-key", manifest("1.4.0", url, cli_sign(stranger_, comment())), digest,
         "unknown-key"},
        {"bad-signature (legacy)", manifest("1.4.0", url, cli_sign(v1_, comment(), true)), digest,
         "bad-signature"},
        {"bad-signature (another installer)", manifest("1.4.0", url, good),
         digest_of(bytes_of("tampered")), "bad-signature"},
        {"missing-signed-version",
         manifest("1.4.0", url,
                  cli_sign(v1_, "timestamp:1714000000\tfile:" + std::string(good_name))),
         digest, "missing-signed-version"},
        {"signed-version-mismatch", manifest("1.4.1", url, good), digest,
         "signed-version-mismatch"},
        {"wrong-target",
         manifest(
             "1.4.0", url,
             cli_sign(v1_, comment("1714000000", "VellumtideTalk_1.4.0_staging_stable" + suffix))),
         digest, "wrong-target"},
        {"missing-signed-ring",
         manifest("1.4.0", url,
                  cli_sign(v1_, comment("1714000000", "VellumtideTalk_1.4.0" + suffix))),
         digest, "missing-signed-ring"},
        {"wrong-ring",
         manifest(
             "1.4.0", url,
             cli_sign(v1_, comment("1714000000", "VellumtideTalk_1.4.0_production_beta" + suffix))),
         digest, "wrong-ring"},
        {"unknown-signed-flag",
         manifest("1.4.0", url,
                  cli_sign(v1_, comment("1714000000",
                                        "VellumtideTalk_1.4.0_production_stable_urgent" + suffix))),
         digest, "unknown-signed-flag"},
        {"too-large", manifest("1.4.0", url, good), huge_digest, "too-large"},
        {"missing-signed-timestamp",
         manifest("1.4.0", url,
                  cli_sign(v1_, "file:" + std::string(good_name) + "\tversion:1.4.0")),
         digest, "missing-signed-timestamp"},
        {"stale-signature", manifest("1.4.0", url, cli_sign(v1_, comment("1713999999"))), digest,
         "stale-signature", R"({"production/stable":1714000000})"},
        {"equal to the floor", manifest("1.4.0", url, good), digest, "accepted by v1",
         R"({"production/stable":1714000000})"},
    };
    // remove_all clears the floor left by the previous case; the "good" case, for instance, leaves
    // 1714000000. Only cases that set floor start with a floor file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(paths.settings_.value());
        if (c.floor) {
            fs::create_directories(paths.settings_.value());
            write_bytes(*paths.settings_ / "signed-floor.json", *c.floor);
        }
        // "stale-signature" (timestamp 1713999999 against a floor of 1714000000) and "equal to the
        // floor" (1714000000) together show that a timestamp equal to the floor passes and one
        // second below it is refused.
        EXPECT_EQ(check(c.body, c.digest), c.expected);
    }
}

// The first acceptance records the floor. A correctly signed but older release must then be
// refused, and the refusal must leave the floor as it was.
TEST_F(MinisignInterop, AReplayedOlderReleaseIsRefusedByTheFloor) {
    const InstallerDigest digest = digest_of_file(installer);
    EXPECT_EQ(check(manifest("1.4.0", stable_url(), cli_sign(v1_, comment("1714000000"))), digest),
              "accepted by v1");
    EXPECT_EQ(file_bytes(*paths.settings_ / "signed-floor.json"),
              R"({"production/stable":1714000000})");
    // The publisher's own, correctly signed, older release served again.
    const std::string old_name = "VellumtideTalk_1.3.0_production_stable_x64-setup.run";
    const std::string old = cli_sign(v1_, comment("1713000000", old_name, "1.3.0"));
    EXPECT_EQ(check(manifest("1.3.0", stable_url(old_name), old), digest), "stale-signature");
    EXPECT_EQ(file_bytes(*paths.settings_ / "signed-floor.json"),
              R"({"production/stable":1714000000})");
}

// Reuses the fixture's keys, installer and floor, and writes the tool's output into a fresh folder
// under temp.
struct ReleaseTool : MinisignInterop {
    fs::path out = temp / "out";

    // Runs the release tool with a default beta, production release of 1.4.0 at timestamp
    // 1714000000, signed with v1. The extra arguments are placed after these defaults.
    Ran release(std::vector<std::string> extra) {
        std::vector<std::string> args{
            VT_RELEASE_TOOL, "--installer", installer.string(), "--secret-key", v1_.secret.string(),
            "--version",     "1.4.0",       "--ring",           "beta",         "--out",
            out.string(),    "--timestamp", "1714000000"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }
};

TEST_F(ReleaseTool, WritesWhatTheMinisignCommandAndTheShellBothAccept) {
    // --security adds "_security" to the published name and sets the last field of the verified
    // update to true.
    const Ran released = release({"--security"});
    ASSERT_EQ(released.status, 0) << released.output;
    const std::string name = "VellumtideTalk_1.4.0_production_beta_security_x64-setup.run";
    // The unsigned release publishes the installer bytes unchanged under the tool's file name.
    EXPECT_EQ(file_bytes(out / name), file_bytes(installer));

    // The key line alone is enough for minisign to verify the tool's signature. Its output
    // includes the trusted comment, which is searched for next.
    const Ran verified = run({"minisign", "-V", "-P", v1_.key_line, "-m", (out / name).string()});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("timestamp:1714000000\tfile:" + name + "\tversion:1.4.0"),
              std::string::npos)
        << verified.output;

    const std::string body = file_bytes(out / "latest.json").value_or("");
    const auto parsed = parse_json(body, DuplicateKeys::refuse);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["platforms"]["linux-x86_64"]["url"],
              "https://updates.vellumtide.invalid/talk/desktop/beta/" + name);
    EXPECT_EQ((*parsed)["platforms"]["linux-x86_64"]["signature"],
              encode_base64(file_bytes(out / (name + ".minisig")).value_or("")));

    // Only v1 is trusted here, and the default update host is used.
    const std::vector<UpdateKey> keys{{"v1", v1_.encoded}};
    const auto entry = check_manifest(body, UpdateTarget::production, ReleaseRing::beta,
                                      *parse_version("0.2.2"), keys);
    ASSERT_TRUE(entry);
    const auto result =
        verify_installer(digest_of_file(out / name), entry->signature, entry->version,
                         UpdateTarget::production, ReleaseRing::beta, keys);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (VerifiedUpdate{*parse_version("1.4.0"), "v1", 1714000000, true}));
}

TEST_F(ReleaseTool, ItsReleasesAreRefusedWhereTheyDoNotBelong) {
    ASSERT_EQ(release({}).status, 0);
    const std::string name = "VellumtideTalk_1.4.0_production_beta_x64-setup.run";
    const std::string body = file_bytes(out / "latest.json").value_or("");
    const InstallerDigest digest = digest_of_file(out / name);
    std::string other_version = body;
    // Replaces only the first "1.4.0" in the tool's latest.json, which the shell is expected to
    // report as signed-version-mismatch.
    other_version.replace(other_version.find("1.4.0"), 5, "1.4.1");
    std::string tampered = file_bytes(out / name).value_or("") + "x";

    // This acceptance records the beta floor at 1714000000 that the republished release below runs
    // into.
    EXPECT_EQ(check(body, digest, ReleaseRing::beta), "accepted by v1");
    // The same manifest is refused for the stable ring and for another host, because its address
    // does not fit either.
    EXPECT_EQ(check(body, digest, ReleaseRing::stable), "untrusted-origin");
    EXPECT_EQ(check(body, digest, ReleaseRing::beta, "localhost:47443"), "untrusted-origin");
    EXPECT_EQ(check(other_version, digest, ReleaseRing::beta), "signed-version-mismatch");
    EXPECT_EQ(check(body, digest_of(bytes_of(tampered)), ReleaseRing::beta), "bad-signature");
    // Published again with an older timestamp: the floor of the first one refuses it.
    ASSERT_EQ(release({"--timestamp", "1713000000"}).status, 0);
    EXPECT_EQ(check(file_bytes(out / "latest.json").value_or(""), digest, ReleaseRing::beta),
              "stale-signature");

    // A shell that does not trust the key.
    const std::vector<UpdateKey> others{{"v1", recovery_.encoded}};
    const auto entry = check_manifest(body, UpdateTarget::production, ReleaseRing::beta,
                                      *parse_version("0.2.2"), others);
    ASSERT_FALSE(entry);
    EXPECT_EQ(to_string(entry.error().code), "unknown-key");
    // The staging channel's release on the production channel.
    ASSERT_EQ(release({"--target", "staging"}).status, 0);
    // A staging release verified as production is refused as wrong-target, even though both its
    // signature and its key are good.
    const auto staging = verify_installer(
        digest_of_file(out / "VellumtideTalk_1.4.0_staging_beta_x64-setup.run"),
        encode_base64(file_bytes(out / "VellumtideTalk_1.4.0_staging_beta_x64-setup.run.minisig")
                          .value_or("")),
        *parse_version("1.4.0"), UpdateTarget::production, ReleaseRing::beta,
        std::vector<UpdateKey>{{"v1", v1_.encoded}});
    ASSERT_FALSE(staging);
    EXPECT_EQ(to_string(staging.error()), "wrong-target");
}

TEST_F(ReleaseTool, BuildsTheAddressFromABaseUrlOnTheHostItIsGiven) {
    // The trailing slash of --base-url does not double up in the address: the expected URL has a
    // single slash before "talk".
    const Ran released =
        release({"--host", "localhost:47443", "--base-url", "https://localhost:47443/"});
    ASSERT_EQ(released.status, 0) << released.output;
    const auto parsed =
        parse_json(file_bytes(out / "latest.json").value_or(""), DuplicateKeys::refuse);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["platforms"]["linux-x86_64"]["url"],
              "https://localhost:47443/talk/desktop/beta/"
              "VellumtideTalk_1.4.0_production_beta_x64-setup.run");
    // The key is not one of this build's: it says so.
    EXPECT_NE(released.output.find("not one of this build's update keys"), std::string::npos);
}

TEST_F(ReleaseTool, RefusesWhatTheShellWouldRefuseAndKeysItCannotUse) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {"address on another host",
         {"--url", "https://elsewhere.invalid/talk/desktop/beta/x"},
         "latest.json would be refused: untrusted-origin"},
        {"address in another ring",
         {"--url", "https://updates.vellumtide.invalid/talk/desktop/stable/x"},
         "latest.json would be refused: untrusted-origin"},
        {"version with a v", {"--version", "v1.4.0"}, "--version must be a semantic version"},
        {"unknown ring", {"--ring", "Beta"}, "--ring must be alpha, beta or stable"},
    };
    // Each refused run must exit with status 1, print the reason, and leave neither latest.json
    // nor the installer in out.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran released = release(c.args);
        EXPECT_EQ(released.status, 1) << released.output;
        EXPECT_NE(released.output.find(c.message), std::string::npos) << released.output;
        // Nothing refused is left to be published by mistake.
        EXPECT_FALSE(fs::exists(out / "latest.json"));
        EXPECT_FALSE(fs::exists(out / "VellumtideTalk_1.4.0_production_beta_x64-setup.run"));
    }

    // A key protected by a password is refused with a clear word, never prompted for.
    const fs::path encrypted_pub = temp / "encrypted.pub";
    const fs::path encrypted_key = temp / "encrypted.key";
    // Without -W, minisign asks for a password twice (the new password and its confirmation), so
    // it is fed both lines on standard input.
    const Ran made =
        run({"minisign", "-G", "-p", encrypted_pub.string(), "-s", encrypted_key.string()},
            "password\npassword\n");
    ASSERT_EQ(made.status, 0) << made.output;
    // Run without --timestamp. The check is that the tool exits with status 1, names the key as
    // encrypted, and publishes nothing.
    const Ran refused = run({VT_RELEASE_TOOL, "--installer", installer.string(), "--secret-key",
                             encrypted_key.string(), "--version", "1.4.0", "--ring", "beta",
                             "--out", out.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("encrypted"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(out / "latest.json"));

    // A damaged key (one byte of the secret half changed) is refused too.
    std::string text = file_bytes(v1_.secret).value_or("");
    // The secret key file's second line is base64. Decoding it, flipping the lowest bit of byte 70
    // and re-encoding it under the original first line keeps the file well-formed while changing
    // one byte.
    const auto line_start = text.find('\n') + 1;
    auto raw = *decode_base64(text.substr(line_start, text.find('\n', line_start) - line_start));
    raw[70] = static_cast<char>(raw[70] ^ 1);
    write_bytes(temp / "damaged.key", text.substr(0, line_start) + encode_base64(raw) + "\n");
    const Ran damaged = run({VT_RELEASE_TOOL, "--installer", installer.string(), "--secret-key",
                             (temp / "damaged.key").string(), "--version", "1.4.0", "--ring",
                             "beta", "--out", out.string()});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.output.find("damaged"), std::string::npos) << damaged.output;
}

// The publisher signature the tool appends is one the shell accepts, under the Minisign
// signature, and the signed installer still runs; a signature the shell would refuse is
// never published.
TEST_F(ReleaseTool, AppendsAPublisherSignatureTheShellAccepts) {
    using testing::CertificateRequest;
    using testing::make_certificate;
    // Serves revocation lists over HTTP at the URLs given to the certificates below. The check
    // must reach a running server, hence the assertion.
    testing::RevocationListServer lists;
    ASSERT_TRUE(lists.running());
    const std::string publisher(config::installer_publisher);
    // The chain is root, then issuing, then signer. signer and no_usage differ only in the
    // codeSigning usage. stranger repeats the root's names with a separate certificate, so it must
    // not be trusted.
    const auto root = make_certificate({"Release Test Root", "Testers", true, std::nullopt, {}, 1});
    const auto issuing = make_certificate({std::string(config::installer_issuer_common_name),
                                           std::string(config::installer_issuer_organisation),
                                           true,
                                           std::nullopt,
                                           {lists.url("root.crl")},
                                           2},
                                          &root);
    const auto signer = make_certificate(
        {publisher, publisher, false, "codeSigning", {lists.url("issuing.crl")}, 3}, &issuing);
    const auto no_usage = make_certificate(
        {publisher, publisher, false, std::nullopt, {lists.url("issuing.crl")}, 4}, &issuing);
    const auto stranger =
        make_certificate({"Release Test Root", "Testers", true, std::nullopt, {}, 1});
    // Empty revocation lists for both issuers, so no certificate in the chain is revoked.
    lists.serve("root.crl", testing::crl_der(testing::make_crl(root, {})));
    lists.serve("issuing.crl", testing::crl_der(testing::make_crl(issuing, {})));
    // Writes text into the test's temp folder and returns the path as a string, ready to pass as a
    // command-line argument.
    auto written = [&](std::string_view name, const std::string& text) {
        write_bytes(temp / name, text);
        return (temp / name).string();
    };
    const auto signer_pem = written("signer.pem", testing::certificate_pem(signer));
    const auto signer_key = written("signer.key", testing::key_pem(signer.key));
    const auto chain = written("chain.pem", testing::certificate_pem(issuing));
    const auto root_pem = written("root.pem", testing::certificate_pem(root));
    // The final "exit 0" ends sh before it reaches the signature bytes appended after the script.
    const std::string script = "#!/bin/sh\necho Vellumtide Talk 1.4.0\nexit 0\n";
    write_bytes(installer, script);

    const Ran released = release({"--sign-cert", signer_pem, "--sign-key", signer_key,
                                  "--sign-chain", chain, "--check-root", root_pem});
    ASSERT_EQ(released.status, 0) << released.output;
    const fs::path published = out / "VellumtideTalk_1.4.0_production_beta_x64-setup.run";
    const std::string signed_installer = file_bytes(published).value_or("");
    // Splits the published file into content and appended signature. The content must be exactly
    // the script, so the signature is only appended and never changes the installer.
    const auto split = find_appended_signature(
        {reinterpret_cast<const std::uint8_t*>(signed_installer.data()), signed_installer.size()});
    ASSERT_TRUE(split);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(split->content.data()),
                               split->content.size()),
              script);
    CurlHttp http;
    // Checks the file with the test root as trust anchor. CurlHttp fetches the revocation lists
    // from the local server.
    const auto checked = check_publisher_signature(
        {reinterpret_cast<const std::uint8_t*>(signed_installer.data()), signed_installer.size()},
        build_publisher_expectation(), {false, testing::certificate_pem(root)}, http);
    EXPECT_TRUE(checked) << to_string(checked.error());
    // The Minisign signature verifies over the whole published file, appended publisher signature
    // included.
    const Ran verified = run({"minisign", "-V", "-P", v1_.key_line, "-m", published.string()});
    EXPECT_EQ(verified.status, 0) << verified.output;
    const Ran ran = run({"sh", published.string()});
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output, "Vellumtide Talk 1.4.0\n");

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string message;
    };
    // "key of another certificate" passes no-usage.key, which the third element's written call has
    // already saved while this vector was being built. The order of the elements therefore
    // matters.
    const std::vector<Case> cases{
        {"root not trusted",
         {"--sign-cert", signer_pem, "--sign-key", signer_key, "--sign-chain", chain,
          "--check-root", written("stranger.pem", testing::certificate_pem(stranger))},
         "publisher signature would be refused: authenticode-untrusted"},
        {"chain left out",
         {"--sign-cert", signer_pem, "--sign-key", signer_key, "--check-root", root_pem},
         "publisher signature would be refused: authenticode-untrusted"},
        {"no code-signing usage",
         {"--sign-cert", written("no-usage.pem", testing::certificate_pem(no_usage)), "--sign-key",
          written("no-usage.key", testing::key_pem(no_usage.key)), "--sign-chain", chain,
          "--check-root", root_pem},
         "publisher signature would be refused: authenticode-no-code-signing"},
        {"key of another certificate",
         {"--sign-cert", signer_pem, "--sign-key", (temp / "no-usage.key").string(), "--sign-chain",
          chain, "--check-root", root_pem},
         "--sign-key is not the key of --sign-cert"},
    };
    // Removes the successful release, so the existence checks in the loop see only what the
    // refused runs might have written.
    fs::remove_all(out);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Ran refused = release(c.args);
        EXPECT_EQ(refused.status, 1) << refused.output;
        EXPECT_NE(refused.output.find(c.message), std::string::npos) << refused.output;
        // A refused publisher signature leaves neither the signed installer nor latest.json in
        // out.
        EXPECT_FALSE(fs::exists(published));
        EXPECT_FALSE(fs::exists(out / "latest.json"));
    }
}

}  // namespace
}  // namespace vt
