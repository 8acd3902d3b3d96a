/*
 * Tests how the chosen release ring is read from and written to ring.json in the settings folder.
 * ring_from_name accepts only exact lower-case names. load_ring fills shell.state.ring from the
 * file and falls back to stable with time 0 when it cannot read the file; it leaves the file as it
 * is. set_release_ring stores the ring with the current wall time and saves both, and a failed
 * save goes to diagnostics. The UpdaterFiles fixture supplies the shell, the simulated clock and
 * paths, and the settings and temp folders.
 */
#include "updates/release_ring.hpp"

#include <gtest/gtest.h>

#include "files_fixture.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

struct ReleaseRingFile : testing::UpdaterFiles {
    // The snapshot is a copy of the shared ring state, taken after load or set has run.
    RingSection section() { return shell.state.ring.snapshot(); }
};

TEST(RingNames, AreExactLowerCaseNames) {
    EXPECT_EQ(ring_from_name("alpha"), ReleaseRing::alpha);
    EXPECT_EQ(ring_from_name("beta"), ReleaseRing::beta);
    EXPECT_EQ(ring_from_name("stable"), ReleaseRing::stable);
    for (std::string_view other : {"Beta", "STABLE", " beta", "beta ", "", "gamma"})
        EXPECT_EQ(ring_from_name(other), std::nullopt) << other;
    // The explicit length keeps the trailing NUL in the view, so it is five bytes and does not
    // match "beta".
    EXPECT_EQ(ring_from_name(std::string_view("beta\0", 5)), std::nullopt);
}

TEST_F(ReleaseRingFile, LoadsWhatTheFileSaysAndDefaultsOnAnythingElse) {
    struct Case {
        std::string name;
        std::string content;
        ReleaseRing ring;
        std::uint64_t learnt_at;
    };
    // Spaces after the object keep the JSON valid at an exact byte size; size must not be smaller
    // than json.size().
    auto padded_to = [](std::string json, std::size_t size) {
        json.append(size - json.size(), ' ');
        return json;
    };
    // learntAt is kept only when it is a non-negative integer that fits in 64 bits; otherwise it
    // reads as 0 while the ring is still taken. An unknown ring, a non-string ring or an
    // unreadable file gives stable with 0. The size limit sits between 1024 bytes (read) and 1025
    // bytes (ignored entirely).
    const std::vector<Case> cases{
        {"written by the shell", R"({"learntAt":1714000000,"ring":"beta"})", ReleaseRing::beta,
         1714000000},
        {"no time", R"({"ring":"beta"})", ReleaseRing::beta, 0},
        {"negative time", R"({"ring":"beta","learntAt":-5})", ReleaseRing::beta, 0},
        {"fractional time", R"({"ring":"beta","learntAt":1.5})", ReleaseRing::beta, 0},
        {"time as text", R"({"ring":"alpha","learntAt":"5"})", ReleaseRing::alpha, 0},
        {"largest time", R"({"ring":"alpha","learntAt":18446744073709551615})", ReleaseRing::alpha,
         18446744073709551615ull},
        {"time beyond 64 bits", R"({"ring":"alpha","learntAt":18446744073709551616})",
         ReleaseRing::alpha, 0},
        {"unknown ring", R"({"ring":"gamma","learntAt":5})", ReleaseRing::stable, 0},
        {"capitalised ring", R"({"ring":"Beta","learntAt":5})", ReleaseRing::stable, 0},
        {"ring not a string", R"({"ring":1,"learntAt":5})", ReleaseRing::stable, 0},
        {"not an object", R"(["beta"])", ReleaseRing::stable, 0},
        {"not JSON", R"({"ring":"beta")", ReleaseRing::stable, 0},
        {"1024 bytes", padded_to(R"({"ring":"alpha","learntAt":3})", 1024), ReleaseRing::alpha, 3},
        {"1025 bytes", padded_to(R"({"ring":"alpha","learntAt":3})", 1025), ReleaseRing::stable, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is preset to alpha and 99 before each load, so a fallback has to overwrite it
        // visibly rather than pass by leaving earlier values in place.
        shell.state.ring.with([](RingSection& s) { s = {ReleaseRing::alpha, 99}; });
        put_settings_file("ring.json", c.content);
        load_ring(shell);
        EXPECT_EQ(section().ring, c.ring);
        EXPECT_EQ(section().learnt_at, c.learnt_at);
        // Never repaired.
        EXPECT_EQ(settings_file("ring.json"), c.content);
    }
}

TEST_F(ReleaseRingFile, FollowsALinkButNotIntoAFolder) {
    // A link to a regular file is read through. A folder at that path reads like a missing file.
    testing::write_bytes(temp / "ring-elsewhere.json", R"({"ring":"alpha","learntAt":2})");
    fs::create_symlink(temp / "ring-elsewhere.json", settings / "ring.json");
    load_ring(shell);
    EXPECT_EQ(section().ring, ReleaseRing::alpha);
    EXPECT_EQ(section().learnt_at, 2u);

    fs::remove(settings / "ring.json");
    fs::create_directories(settings / "ring.json");
    load_ring(shell);
    EXPECT_EQ(section().ring, ReleaseRing::stable);
    EXPECT_EQ(section().learnt_at, 0u);

    // With no settings path at all, load still resets the ring to stable.
    sim.paths.settings_.reset();
    shell.state.ring.with([](RingSection& s) { s = {ReleaseRing::alpha, 99}; });
    load_ring(shell);
    EXPECT_EQ(section().ring, ReleaseRing::stable);
}

TEST_F(ReleaseRingFile, SetReleaseRingStoresSavesAndSaysWhetherItChanged) {
    // Each case advances the clock by 10 s, so learnt_at differs every time: the first save
    // records 1714000010.
    sim.clock.set_wall(WallTime(std::chrono::seconds(1714000000)));
    struct Case {
        std::string argument;
        ReleaseRing ring;
        bool changed;
    };
    // An argument that is not an exact name stores stable. changed compares with the ring held
    // before: "Beta" after beta gives stable and changed, while seventeen a's after the 17-byte
    // case gives stable and unchanged.
    const std::vector<Case> cases{
        {"beta", ReleaseRing::beta, true},
        {"beta", ReleaseRing::beta, false},  // the same ring: the time is still renewed
        {"Beta", ReleaseRing::stable, true},
        {"alpha", ReleaseRing::alpha, true},
        {"", ReleaseRing::stable, true},
        {"alpha", ReleaseRing::alpha, true},
        {"alpha" + std::string(12, ' '), ReleaseRing::stable, true},  // 17 bytes
        {std::string(17, 'a'), ReleaseRing::stable, false},
    };
    std::uint64_t now = 1714000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        sim.clock.advance(std::chrono::seconds(10));
        now += 10;
        const RingChoice choice = set_release_ring(shell, c.argument, diagnostics);
        EXPECT_EQ(choice.ring, c.ring);
        EXPECT_EQ(choice.changed, c.changed);
        EXPECT_EQ(section().ring, c.ring);
        EXPECT_EQ(section().learnt_at, now);
        // The saved JSON is compact, with learntAt before ring.
        EXPECT_EQ(settings_file("ring.json"), R"({"learntAt":)" + std::to_string(now) +
                                                  R"(,"ring":")" + std::string(to_string(c.ring)) +
                                                  R"("})");
    }
    // Saving leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(settings / "ring.json.tmp"));
    EXPECT_EQ(diagnostics.str(), "");

    // What was saved is what the next start loads.
    shell.state.ring.with([](RingSection& s) { s = {}; });
    set_release_ring(shell, "alpha", diagnostics);
    const RingSection saved = section();
    shell.state.ring.with([](RingSection& s) { s = {}; });
    load_ring(shell);
    EXPECT_EQ(section().ring, saved.ring);
    EXPECT_EQ(section().learnt_at, saved.learnt_at);
}

TEST_F(ReleaseRingFile, AClockBeforeTheEpochRecordsZero) {
    // A wall time before the epoch is clamped to 0 instead of wrapping around.
    sim.clock.set_wall(WallTime(std::chrono::seconds(-100)));
    set_release_ring(shell, "beta", diagnostics);
    EXPECT_EQ(section().learnt_at, 0u);
    EXPECT_EQ(settings_file("ring.json"), R"({"learntAt":0,"ring":"beta"})");
}

TEST_F(ReleaseRingFile, AFailedSaveKeepsTheRingForThisRunOnly) {
    put_settings_file("ring.json", R"({"learntAt":1,"ring":"alpha"})");
    load_ring(shell);
    // The settings folder cannot be created: a file stands where a parent folder should be.
    testing::write_bytes(temp / "blocker", "");
    const fs::path old_settings = settings;
    // The new settings path runs through a plain file, so the folder cannot be made and the save
    // fails while the in-memory choice still changes.
    sim.paths.settings_ = temp / "blocker" / "config";
    const RingChoice choice = set_release_ring(shell, "beta", diagnostics);
    EXPECT_EQ(choice.ring, ReleaseRing::beta);
    EXPECT_TRUE(choice.changed);
    EXPECT_EQ(section().ring, ReleaseRing::beta);
    EXPECT_EQ(diagnostics.str(), "[ring] could not save the release ring\n");

    // After a restart the earlier choice is back.
    sim.paths.settings_ = old_settings;
    load_ring(shell);
    EXPECT_EQ(section().ring, ReleaseRing::alpha);

    // No settings folder: the save is skipped without a word.
    diagnostics.str("");
    // With no settings path, the ring is still returned and stored, and nothing is reported.
    sim.paths.settings_.reset();
    EXPECT_EQ(set_release_ring(shell, "stable", diagnostics).ring, ReleaseRing::stable);
    EXPECT_EQ(diagnostics.str(), "");
}

}  // namespace
}  // namespace vt
