/*
 * Tests the signed-timestamp floor kept in signed-floor.json, which holds one integer per
 * "target/ring" key. accept_above_floor refuses an update signed below the floor with
 * stale-signature; otherwise it accepts the update and raises the floor when the timestamp is
 * higher. read_floor treats any damaged file as having no floor, and raise_floor rewrites the file
 * while keeping other readable members. A failed save is reported to diagnostics but never refuses
 * the update.
 */
#include "updates/signed_floor.hpp"

#include <gtest/gtest.h>

#include "files_fixture.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

struct SignedFloor : testing::UpdaterFiles {
    static constexpr auto production = UpdateTarget::production;
    static constexpr auto stable = ReleaseRing::stable;

    // Both helpers work only on the production/stable key.
    std::optional<std::uint64_t> floor() { return read_floor(paths(), production, stable); }
    // The floor's part of a check for an update signed at `timestamp`: "accepted" or the code.
    std::string check_signed_at(std::uint64_t timestamp) {
        auto accepted = accept_above_floor(paths(), production, stable,
                                           VerifiedUpdate{{}, "v1", timestamp, false}, diagnostics);
        return accepted ? "accepted" : std::string(to_string(accepted.error()));
    }
};

TEST_F(SignedFloor, NoFileAcceptsAnyTimestampAndStartsTheFile) {
    EXPECT_EQ(floor(), std::nullopt);
    EXPECT_EQ(check_signed_at(5), "accepted");
    EXPECT_EQ(settings_file("signed-floor.json"), R"({"production/stable":5})");
    // Saving leaves no partial file behind.
    EXPECT_FALSE(fs::exists(settings / "signed-floor.part"));
    EXPECT_EQ(diagnostics.str(), "");
}

TEST_F(SignedFloor, ReplayedOlderReleaseIsStaleAndAnEqualOneIsNotRewritten) {
    // Written with a blank the shell would not write, so a rewrite would show.
    const std::string held = R"({"production/stable": 1714000000})";
    put_settings_file("signed-floor.json", held);
    EXPECT_EQ(floor(), 1714000000u);
    // One second below the floor is stale and leaves the file untouched. An equal timestamp is
    // accepted without a rewrite, so the blank survives, and a higher one rewrites the file in
    // compact form.
    EXPECT_EQ(check_signed_at(1713999999), "stale-signature");
    EXPECT_EQ(settings_file("signed-floor.json"), held);
    EXPECT_EQ(check_signed_at(1714000000), "accepted");
    EXPECT_EQ(settings_file("signed-floor.json"), held);
    EXPECT_EQ(check_signed_at(1714000001), "accepted");
    EXPECT_EQ(settings_file("signed-floor.json"), R"({"production/stable":1714000001})");
}

TEST_F(SignedFloor, IsStaleOnlyStrictlyBelowAnExistingFloor) {
    // Stale means a floor exists and the timestamp is strictly below it.
    EXPECT_FALSE(is_stale(0, std::nullopt));
    EXPECT_FALSE(is_stale(10, 10));
    EXPECT_TRUE(is_stale(9, 10));
    EXPECT_FALSE(is_stale(11, 10));
}

TEST_F(SignedFloor, DamagedFilesReadAsNoFloorAndTheNextRaiseRepairsThem) {
    struct Case {
        std::string name;
        std::string content;
        std::string after_raise;  // raised to 7
    };
    auto padded_to = [](std::string json, std::size_t size) {
        json.append(size - json.size(), ' ');
        return json;
    };
    // A member that is not a non-negative 64-bit integer, a top level that is not an object,
    // invalid JSON, or a file over 4096 bytes all read as no floor. Raising then rewrites the file
    // with keys sorted, keeping the other members of a parseable object but dropping everything
    // from an oversize file.
    const std::vector<Case> cases{
        {"member a string", R"({"production/stable":"x"})", R"({"production/stable":7})"},
        {"member negative", R"({"production/stable":-1})", R"({"production/stable":7})"},
        {"member fractional", R"({"production/stable":1.5})", R"({"production/stable":7})"},
        {"member beyond 64 bits", R"({"production/stable":18446744073709551616})",
         R"({"production/stable":7})"},
        {"other members kept", R"({"zzz":[1],"production/beta":"odd","production/stable":"x"})",
         R"({"production/beta":"odd","production/stable":7,"zzz":[1]})"},
        {"not an object", "[1714000000]", R"({"production/stable":7})"},
        {"not JSON", "{", R"({"production/stable":7})"},
        {"4097 bytes", padded_to(R"({"production/beta":1,"production/stable":1714000000})", 4097),
         R"({"production/stable":7})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_settings_file("signed-floor.json", c.content);
        EXPECT_EQ(floor(), std::nullopt);
        raise_floor(paths(), production, stable, 7, diagnostics);
        EXPECT_EQ(settings_file("signed-floor.json"), c.after_raise);
    }
    // 4096 bytes is still read.
    put_settings_file("signed-floor.json", padded_to(R"({"production/stable":9})", 4096));
    EXPECT_EQ(floor(), 9u);
    EXPECT_EQ(diagnostics.str(), "");
}

TEST_F(SignedFloor, ALinkInTheFilesPlaceIsNotFollowedAndIsReplaced) {
    const fs::path elsewhere = temp / "elsewhere.json";
    testing::write_bytes(elsewhere, R"({"production/stable":1714000000,"production/beta":3})");
    // A link is not followed, so it reads as no floor. Saving replaces the link with a regular
    // file and leaves its target unchanged.
    fs::create_symlink(elsewhere, settings / "signed-floor.json");
    EXPECT_EQ(floor(), std::nullopt);
    EXPECT_EQ(check_signed_at(1), "accepted");
    EXPECT_FALSE(fs::is_symlink(settings / "signed-floor.json"));
    EXPECT_EQ(settings_file("signed-floor.json"), R"({"production/stable":1})");
    EXPECT_EQ(testing::file_bytes(elsewhere),
              R"({"production/stable":1714000000,"production/beta":3})");
}

TEST_F(SignedFloor, EachTargetAndRingHasItsOwnFloor) {
    raise_floor(paths(), production, stable, 100, diagnostics);
    raise_floor(paths(), production, ReleaseRing::beta, 50, diagnostics);
    raise_floor(paths(), UpdateTarget::staging, stable, 70, diagnostics);
    // Keys are independent, and raising to 90 after 100 keeps 100.
    raise_floor(paths(), production, stable, 90, diagnostics);  // never goes down
    EXPECT_EQ(settings_file("signed-floor.json"),
              R"({"production/beta":50,"production/stable":100,"staging/stable":70})");
    EXPECT_EQ(read_floor(paths(), production, ReleaseRing::beta), 50u);
    EXPECT_EQ(read_floor(paths(), production, ReleaseRing::alpha), std::nullopt);
    EXPECT_EQ(floor_key(UpdateTarget::staging, ReleaseRing::alpha), "staging/alpha");
}

TEST_F(SignedFloor, AFloorThatCannotBeSavedIsReportedOnce) {
    // A folder in the file's place: nothing can be renamed onto it.
    fs::create_directories(settings / "signed-floor.json" / "inside");
    EXPECT_EQ(floor(), std::nullopt);
    EXPECT_EQ(check_signed_at(5), "accepted");  // the verified update is not affected
    EXPECT_EQ(diagnostics.str(), "[updater] could not save the signed-timestamp floor\n");

    // A settings folder that cannot be made (a file in its way).
    diagnostics.str("");
    testing::write_bytes(temp / "blocker", "");
    sim.paths.settings_ = temp / "blocker" / "config";
    raise_floor(paths(), production, stable, 5, diagnostics);
    EXPECT_EQ(diagnostics.str(), "[updater] could not save the signed-timestamp floor\n");

    // No settings folder at all: nothing to read, nothing to save, nothing said.
    diagnostics.str("");
    // With no settings path, read gives nullopt and raise does nothing, without any report.
    sim.paths.settings_.reset();
    EXPECT_EQ(floor(), std::nullopt);
    raise_floor(paths(), production, stable, 5, diagnostics);
    EXPECT_EQ(diagnostics.str(), "");
}

}  // namespace
}  // namespace vt
