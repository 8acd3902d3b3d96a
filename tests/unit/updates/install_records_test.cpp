/*
 * Exercises the updater's install bookkeeping against real files in the UpdaterFiles fixture's
 * temporary folders. write_attempt leaves a JSON record in the local data folder. At start-up,
 * load_install_records takes that record once, judges it against the running version and
 * last-version.txt, and puts the outcome in the shared update_events state and one diagnostics
 * line. It then removes or keeps the staging folder and rewrites last-version.txt. take_attempt
 * and load_previous_version are also checked on their own, including links planted where files are
 * expected, which are removed or replaced but never followed.
 */
#include "updates/install_records.hpp"

#include <gtest/gtest.h>

#include "files_fixture.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

// The exact bytes write_attempt produces for Attempt{"0.2.1", "0.2.2", "stable", "production",
// false, 1}: fields in declaration order, no spaces. The start-up cases reuse it as the
// well-formed record.
constexpr std::string_view record_021_to_022 =
    R"({"from":"0.2.1","to":"0.2.2","ring":"stable","target":"production","security":false,"at":1})";

struct InstallRecords : testing::UpdaterFiles {
    // A file inside local/updates. Whether it still exists after start-up is how the cases observe
    // whether the staging folder was removed.
    fs::path staged_file = local / "updates" / "VellumtideTalk_0.2.2_x64-setup.run";

    // Raw bytes, so malformed or oversized records can be planted as easily as good ones.
    void put_attempt(std::string_view bytes) {
        testing::write_bytes(local / "install-attempt.json", bytes);
    }
    void put_staged_update() {
        fs::create_directories(staged_file.parent_path());
        testing::write_bytes(staged_file, "installer");
    }
    // Reads install_attempt from a snapshot of the shell's update_events section, which
    // load_install_records fills.
    std::optional<InstallAttemptReport> report() {
        return shell.state.update_events.snapshot().install_attempt;
    }
    // The previous_version section, which start-up derives from last-version.txt.
    std::optional<std::string> previous() {
        return shell.state.previous_version.snapshot().previous_version;
    }
};

// Exact bytes are compared, and the partial name must be gone afterwards, so the record only
// appears under its final name once complete.
TEST_F(InstallRecords, WriteAttemptWritesTheRecordInItsOrderThroughAPartialFile) {
    ASSERT_TRUE(
        write_attempt(paths(), Attempt{"0.2.1", "0.2.2", "stable", "production", false, 1}));
    EXPECT_EQ(testing::file_bytes(local / "install-attempt.json"), record_021_to_022);
    EXPECT_FALSE(fs::exists(local / "install-attempt.part"));

    // A stale partial file or a link at the partial name is replaced, never written through.
    const fs::path victim = temp / "victim";
    testing::write_bytes(victim, "keep");
    // A link at the partial name points at a file outside the data folder. Its contents must still
    // read "keep" after the write.
    fs::create_symlink(victim, local / "install-attempt.part");
    ASSERT_TRUE(write_attempt(paths(), Attempt{"0.2.2", "0.3.0-rc.1", "beta", "staging", true, 9}));
    EXPECT_EQ(testing::file_bytes(local / "install-attempt.json"),
              R"({"from":"0.2.2","to":"0.3.0-rc.1","ring":"beta","target":"staging",)"
              R"("security":true,"at":9})");
    EXPECT_EQ(testing::file_bytes(victim), "keep");
}

// A regular file at temp/blocker makes creating blocker/data impossible, so the write reports
// failure rather than throwing.
TEST_F(InstallRecords, WriteAttemptFailsWhenTheFolderCannotBeMade) {
    testing::write_bytes(temp / "blocker", "");
    sim.paths.local_ = temp / "blocker" / "data";
    EXPECT_FALSE(
        write_attempt(paths(), Attempt{"0.2.1", "0.2.2", "stable", "production", false, 1}));
    // With no local data folder known at all, there is nowhere to write, and the result is also
    // false.
    sim.paths.local_.reset();
    EXPECT_FALSE(
        write_attempt(paths(), Attempt{"0.2.1", "0.2.2", "stable", "production", false, 1}));
}

// Start-up step 11 over real files: the outcome, its line, what happens to the staging
// folder, and the previous version.
TEST_F(InstallRecords, StartUpJudgesTheLastAttemptOnce) {
    // One start-up scenario: the files present before the call, then everything expected after it.
    struct Case {
        std::string name;
        std::string running;
        std::optional<std::string> last_version;  // last-version.txt before the start
        std::optional<std::string> attempt;       // install-attempt.json before the start
        std::string line;                         // the diagnostic output
        std::optional<InstallAttemptReport> report;
        bool staging_kept;
        std::optional<std::string> previous;
    };
    const std::string record(record_021_to_022);
    // Worked reading: with running 0.2.2, last 0.2.1 and record 0.2.1→0.2.2, the outcome is
    // installed and the staging folder is removed. Running 0.2.1 (the record's from) gives
    // install-failed. If last-version differs from the record's from, or running is neither end,
    // the outcome is install-unknown and staging is kept. The report carries the record's to only
    // when it parses as a version. The 4097-byte record is rejected as unknown without a version.
    const std::vector<Case> cases{
        {"installed", "0.2.2", "0.2.1", record, "[updater] last install attempt: installed\n",
         InstallAttemptReport{"installed", "0.2.2"}, false, "0.2.1"},
        {"installed, first run of the records", "0.2.2", std::nullopt, record,
         "[updater] last install attempt: installed\n", InstallAttemptReport{"installed", "0.2.2"},
         false, std::nullopt},
        {"installer did not take", "0.2.1", "0.2.1", record,
         "[updater] last install attempt: install-failed\n",
         InstallAttemptReport{"install-failed", "0.2.2"}, false, std::nullopt},
        {"something newer runs", "0.2.3", "0.2.2", record,
         "[updater] last install attempt: install-unknown\n",
         InstallAttemptReport{"install-unknown", "0.2.2"}, true, "0.2.2"},
        {"last version was not the attempt's from", "0.2.2", "0.2.0", record,
         "[updater] last install attempt: install-unknown\n",
         InstallAttemptReport{"install-unknown", "0.2.2"}, true, "0.2.0"},
        {"security not a boolean", "0.2.2", "0.2.1",
         R"({"from":"0.2.1","to":"0.2.2","ring":"stable","target":"production","security":"no","at":1})",
         "[updater] last install attempt: install-unknown\n",
         InstallAttemptReport{"install-unknown", std::nullopt}, true, "0.2.1"},
        {"to not a version", "0.2.2", "0.2.1",
         R"({"from":"0.2.1","to":"v0.2.2","ring":"stable","target":"production","security":false,"at":1})",
         "[updater] last install attempt: install-unknown\n",
         InstallAttemptReport{"install-unknown", std::nullopt}, true, "0.2.1"},
        {"from not a version, to kept", "0.2.2", "0.2.1",
         R"({"from":"x","to":"0.2.2","ring":"stable","target":"production","security":false,"at":1})",
         "[updater] last install attempt: install-unknown\n",
         InstallAttemptReport{"install-unknown", "0.2.2"}, true, "0.2.1"},
        {"build metadata counts", "0.2.2+b", "0.2.1",
         R"({"from":"0.2.1","to":"0.2.2+a","ring":"stable","target":"production","security":false,"at":1})",
         "[updater] last install attempt: install-unknown\n",
         InstallAttemptReport{"install-unknown", "0.2.2+a"}, true, "0.2.1"},
        {"not JSON", "0.2.2", "0.2.1", "{", "[updater] last install attempt: install-unknown\n",
         InstallAttemptReport{"install-unknown", std::nullopt}, true, "0.2.1"},
        {"too large", "0.2.2", "0.2.1", record + std::string(4097 - record.size(), ' '),
         "[updater] last install attempt: install-unknown\n",
         InstallAttemptReport{"install-unknown", std::nullopt}, true, "0.2.1"},
        {"first run", "0.2.2", std::nullopt, std::nullopt, "", std::nullopt, true, std::nullopt},
    };
    // One fixture serves every case, so each iteration resets last-version.txt, the staged file,
    // the diagnostics and the stored report. The final no-record case relies on every earlier case
    // having consumed install-attempt.json, which the check after the call asserts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings / "last-version.txt");
        if (c.last_version) put_settings_file("last-version.txt", *c.last_version);
        if (c.attempt) put_attempt(*c.attempt);
        put_staged_update();
        diagnostics.str("");
        // Clearing the report keeps an earlier case's outcome from satisfying this case's
        // expectation.
        shell.state.update_events.with([](UpdateEventsSection& s) { s.install_attempt.reset(); });

        load_install_records(shell, *parse_version(c.running), diagnostics);

        EXPECT_EQ(diagnostics.str(), c.line);
        EXPECT_EQ(report(), c.report);
        EXPECT_EQ(fs::exists(staged_file), c.staging_kept);
        EXPECT_EQ(previous(), c.previous);
        // In every case the record is consumed, and last-version.txt holds the running version's
        // exact text afterwards, build metadata included.
        EXPECT_FALSE(fs::exists(local / "install-attempt.json"));
        EXPECT_EQ(settings_file("last-version.txt"), c.running);
    }
}

// With a link at the record's name, the record is not read through it. The result is
// install_unknown with no version, the link is deleted, and its target keeps its bytes.
TEST_F(InstallRecords, TakeAttemptRemovesALinkButNotWhatItPointsTo) {
    const fs::path elsewhere = temp / "elsewhere.json";
    testing::write_bytes(elsewhere, record_021_to_022);
    fs::create_symlink(elsewhere, local / "install-attempt.json");
    const auto running = *parse_version("0.2.2");
    auto taken = take_attempt(paths(), running, "0.2.1");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (TakenAttempt{InstallOutcome::install_unknown, std::nullopt}));
    EXPECT_FALSE(fs::is_symlink(local / "install-attempt.json"));
    EXPECT_EQ(testing::file_bytes(elsewhere), record_021_to_022);
    // Taken once: a second look finds nothing.
    EXPECT_EQ(take_attempt(paths(), running, "0.2.1"), std::nullopt);
}

// The staging folder is itself a link to a folder outside. After an installed outcome the link is
// gone, but the file it led to is untouched.
TEST_F(InstallRecords, StagingFolderRemovalDoesNotFollowALink) {
    const fs::path outside = temp / "outside";
    fs::create_directories(outside);
    testing::write_bytes(outside / "precious", "keep");
    fs::create_symlink(outside, local / "updates");
    put_attempt(record_021_to_022);
    put_settings_file("last-version.txt", "0.2.1");
    load_install_records(shell, *parse_version("0.2.2"), diagnostics);
    EXPECT_EQ(diagnostics.str(), "[updater] last install attempt: installed\n");
    EXPECT_FALSE(fs::exists(local / "updates"));
    EXPECT_EQ(testing::file_bytes(outside / "precious"), "keep");
}

// load_previous_version trims whitespace, drops leading lowercase 'v's and returns the version
// only if it parses and is lower than the running one. Whatever was there, the file is rewritten
// to the running version unless it already trims to exactly that text.
TEST_F(InstallRecords, PreviousVersionComesFromLastVersionTxt) {
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> previous;
        std::string file_after;
    };
    // Worked: "  vv0.2.1\r\n" trims to 0.2.1 and is returned. "0.2.2-rc.1" sorts below 0.2.2 and
    // is returned. "0.3.0", "V0.2.1" and "0.2" give nothing. A 64-byte file of 0.2.1 padded with
    // spaces is still read.
    const std::vector<Case> cases{
        {"v0.2.1\n", "0.2.1", "0.2.2"},
        {"  vv0.2.1\r\n", "0.2.1", "0.2.2"},
        {"0.2.2-rc.1", "0.2.2-rc.1", "0.2.2"},
        {"0.3.0", std::nullopt, "0.2.2"},
        {"0.2.2", std::nullopt, "0.2.2"},
        // Exactly the running version after trimming: left as it is.
        {"0.2.2\n", std::nullopt, "0.2.2\n"},
        {"v0.2.2", std::nullopt, "0.2.2"},
        {"0.2", std::nullopt, "0.2.2"},
        {"V0.2.1", std::nullopt, "0.2.2"},
        {std::string(65, '0'), std::nullopt, "0.2.2"},
        {"0.2.1" + std::string(59, ' '), "0.2.1", "0.2.2"},
        {"\xff", std::nullopt, "0.2.2"},
        {std::nullopt, std::nullopt, "0.2.2"},
    };
    const auto running = *parse_version("0.2.2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("(no file)"));
        fs::remove_all(settings / "last-version.txt");
        if (c.file) put_settings_file("last-version.txt", *c.file);
        EXPECT_EQ(load_previous_version(paths(), running), c.previous);
        EXPECT_EQ(settings_file("last-version.txt"), c.file_after);
    }
    // A folder in the file's place is unread and cannot be written; nothing fails.
    fs::remove_all(settings / "last-version.txt");
    fs::create_directories(settings / "last-version.txt");
    EXPECT_EQ(load_previous_version(paths(), running), std::nullopt);
    // Without a settings folder nothing is read or written.
    sim.paths.settings_.reset();
    EXPECT_EQ(load_previous_version(paths(), running), std::nullopt);
}

}  // namespace
}  // namespace vt
