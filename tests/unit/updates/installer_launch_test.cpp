/*
 * Drives launch_staged_installer against the simulated staged-installer files, which log every
 * file and process call in files.calls, so tests can assert the exact order of steps. The launch
 * first checks that this copy is installed and that no staged path is a link. It then reads the
 * installer under a size cap, verifies its signature file with the trusted keys against the
 * request, runs the publisher check, and writes the attempt record. Finally it checks the held
 * installer's final path against the staging folder, starts the process, confirms it and resumes
 * it. Each refusal is expected to stop everything after it.
 */
#include "updates/installer_launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/sim_staged_installer.hpp"
#include "support/temp_folder.hpp"
#include "test_signer.hpp"
#include "updates/install_records.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::TestKeyPair;

constexpr std::string_view installer_bytes = "#!/bin/sh\necho installing 1.4.0\n";
// The installer's name is also signed inside the trusted comment, so a renamed file cannot reuse
// this signature.
constexpr std::string_view installer_name = "VellumtideTalk_1.4.0_production_stable_x64-setup.run";
const fs::path data_folder = "/home/u/.local/share/ai.vellumtide.talk";
const fs::path staging = data_folder / "updates";
const fs::path version_folder = staging / "1.4.0";
const fs::path installer = version_folder / installer_name;
// The signature file sits next to the installer under the same stem with the .minisig extension.
const fs::path signature =
    version_folder / "VellumtideTalk_1.4.0_production_stable_x64-setup.minisig";

// The trusted comment signed with the installer: tab-separated timestamp, file name and version
// fields.
std::string comment(std::string_view file = installer_name) {
    return "timestamp:1700000000\tfile:" + std::string(file) + "\tversion:1.4.0";
}

// A staged 1.4.0 that passes every step: the sim's files as staging left them, signed by a
// key the launch trusts, a publisher check that passes, and a local data folder on disk
// for the attempt record.
struct LaunchFixture {
    TestKeyPair key{1};
    std::string key_text = key.encoded_public_key();
    // The only trusted key, under the id "v1"; its public half is the encoding of the pair that
    // signs the fixture's files.
    std::vector<UpdateKey> keys{{"v1", key_text}};
    testing::TempFolder temp;
    sim::SimStagedInstallerFiles files;
    ManualClock clock;
    std::ostringstream diagnostics;
    std::optional<std::string> publisher_reason;
    std::string publisher_saw;
    InstallerLaunchRequest request;
    // Whether install-attempt.json existed when the process was started.
    std::optional<bool> record_at_start;

    LaunchFixture() {
        // The sim's maps hold the staged bytes, the signature text and where each folder and the
        // held installer really resolve. Cases break one entry to make one step fail.
        files.installers[installer] = std::make_shared<const std::string>(installer_bytes);
        files.signatures[signature] = key.sign(installer_bytes, comment()).encoded();
        files.folders[staging] = staging;
        files.installer_final = installer;
        // An installed location, program/<running version>/ under the data folder, so the
        // installed-copy check passes for 0.2.2.
        files.running =
            RunningProgram{data_folder / "program" / "0.2.2" / "vellumtide-talk", data_folder};
        // When the sim is asked to start the process, this notes whether the attempt record is
        // already on disk. That proves the record is written before the installer can run.
        files.on_call = [this](const std::string& call) {
            if (call.starts_with("start ")) record_at_start = fs::exists(attempt_file());
        };
        // The wall time in seconds becomes the record's "at" field, 1750000000.
        clock.set_wall(WallTime(std::chrono::seconds(1'750'000'000)));
        request.installer = installer;
        request.version = "1.4.0";
        request.running_version = "0.2.2";
        request.ring = "stable";
        request.target = "production";
        // A real folder under the temporary folder that does not exist yet, so the attempt write
        // has to create it.
        request.local_data_folder = temp / "data";
    }

    fs::path attempt_file() const { return temp / "data" / attempt_file_name; }

    InstallerLaunch launch() {
        // Sees exactly the bytes the launch read and returns publisher_reason: nullopt lets the
        // launch go on, while a string becomes the refusal reason.
        PublisherCheck publisher = [this](std::span<const std::uint8_t> bytes) {
            files.note("publisher");
            publisher_saw.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return publisher_reason;
        };
        return launch_staged_installer(
            request, InstallerLaunchParts{files, publisher, clock, diagnostics, keys});
    }

    // The calls up to the first release: what the launch did before it stopped.
    std::vector<std::string> steps() const {
        // Calls from the first "close " on are the launch releasing its handles at the end, so
        // they are cut off to leave only the work done.
        std::vector<std::string> done;
        for (const auto& call : files.calls) {
            if (call.starts_with("close ")) break;
            done.push_back(call);
        }
        return done;
    }
};

std::string reason_of(const InstallerLaunch& launched) {
    // Folds success and refusal into one string, so a case can compare either with a single
    // expectation.
    return launched ? "launched" : launched.error();
}

TEST(InstallerLaunch, AVerifiedInstallerStartsAfterItsRecordAndRunsWithTheUpdateArguments) {
    LaunchFixture f;
    const auto launched = f.launch();
    ASSERT_TRUE(launched) << launched.error() << "\n" << f.diagnostics.str();
    // The process id comes from the simulated start.
    EXPECT_EQ(launched->process_id, 4242u);

    // The installer's bytes are read once and the same bytes are checked, published to the
    // publisher check and started. The read asks for 209715201 bytes and the signature read for
    // 8192.
    const std::vector<std::string> expected{
        "running program " + (f.temp / "data").string(),
        "link? " + installer.string(),
        "link? " + version_folder.string(),
        "link? " + staging.string(),
        "open " + installer.string(),
        "read 209715201",
        "link? " + signature.string(),
        "signature " + signature.string() + " 8192",
        "publisher",
        "folder " + staging.string(),
        "final path",
        "identity",
        "start " + std::string(installer_bytes) + " | /P /UPDATE /R",
        "confirm",
        "resume",
        // The installer stays held until the launch ends.
        "close copy",
        "close installer",
    };
    EXPECT_EQ(f.files.calls, expected);
    EXPECT_EQ(f.publisher_saw, installer_bytes);
    // The record existed before the start call, and its contents show the "from", "to" and "at"
    // taken from the request and the clock.
    EXPECT_EQ(f.record_at_start, true);
    EXPECT_EQ(testing::file_bytes(f.attempt_file()),
              R"({"from":"0.2.2","to":"1.4.0","ring":"stable","target":"production",)"
              R"("security":false,"at":1750000000})");
    EXPECT_EQ(f.diagnostics.str(), "");
}

// Every step's refusal, and that nothing after the failing step happens: the steps made
// end where expected, the attempt record exists only once step 8 has passed, and a process
// that was started is killed, never left to run.
TEST(InstallerLaunch, TheFirstFailingStepIsTheRefusalAndNothingAfterItHappens) {
    struct Case {
        std::string_view name;
        std::function<void(LaunchFixture&)> arrange;
        std::string_view reason;
        // The steps list is cut at the first close, so this is the failing step, or empty when
        // nothing touched the files.
        std::string last_step;  // the last call before the launch let go of its files;
                                // "{data}" stands for the request's data folder
        bool recorded;          // install-attempt.json written
    };
    const std::string read = "read 209715201";
    const std::string sign_read = "signature " + signature.string() + " 8192";
    const Case cases[] = {
        {"the request names an unknown ring", [](auto& f) { f.request.ring = "gamma"; },
         "launch-failed", "", false},
        {"this copy is not installed: it runs from a build tree",
         [](auto& f) {
             // A path in a build tree is not program/<version>/ under the data folder, so the
             // launch stops with not-installed.
             f.files.running->file = "/home/u/src/vellumtide/build/release/src/vellumtide-talk";
         },
         "not-installed", "running program {data}", false},
        {"where this copy runs from cannot be told", [](auto& f) { f.files.running.reset(); },
         "not-installed", "running program {data}", false},
        {"the installer is a link", [](auto& f) { f.files.links.insert(installer); },
         "staged-reparse-point", "link? " + installer.string(), false},
        {"the version folder is a link", [](auto& f) { f.files.links.insert(version_folder); },
         "staged-reparse-point", "link? " + version_folder.string(), false},
        {"the staging folder is a link", [](auto& f) { f.files.links.insert(staging); },
         "staged-reparse-point", "link? " + staging.string(), false},
        {"a link appears at the installer's name before it is opened",
         [](auto& f) { f.files.open_failure = StagedFileFailure::link; }, "staged-reparse-point",
         "open " + installer.string(), false},
        {"the installer cannot be opened",
         [](auto& f) { f.files.open_failure = StagedFileFailure::unreadable; }, "staged-unreadable",
         "open " + installer.string(), false},
        {"the installer cannot be read", [](auto& f) { f.files.read_failure = "EIO"; },
         "staged-unreadable", read, false},
        {"the signature file is a link", [](auto& f) { f.files.links.insert(signature); },
         "staged-reparse-point", "link? " + signature.string(), false},
        {"a link appears at the signature file's name",
         [](auto& f) { f.files.signature_failure = StagedFileFailure::link; },
         "staged-reparse-point", sign_read, false},
        {"the signature file is gone", [](auto& f) { f.files.signatures.clear(); },
         "staged-unreadable", sign_read, false},
        {"the signature file is not UTF-8",
         [](auto& f) { f.files.signatures[signature] = "\xff\xfe"; }, "staged-unreadable",
         sign_read, false},
        {"the installer was edited after staging",
         [](auto& f) {
             // The same signature over different bytes fails verification with bad-signature.
             f.files.installers[installer] =
                 std::make_shared<const std::string>("#!/bin/sh\necho something else\n");
         },
         "bad-signature", sign_read, false},
        {"the ring changed after staging", [](auto& f) { f.request.ring = "beta"; }, "wrong-ring",
         sign_read, false},
        {"the staged record says security, the signature does not",
         [](auto& f) { f.request.security = true; }, "signed-version-mismatch", sign_read, false},
        {"the publisher check refuses",
         [](auto& f) { f.publisher_reason = "authenticode-wrong-publisher"; },
         "authenticode-wrong-publisher", "publisher", false},
        {"the attempt record cannot be written",
         [](auto& f) {
             // A regular file named "file" stands where the data folder's parent should be, so the
             // record cannot be created.
             testing::write_bytes(f.temp / "file", "x");
             f.request.local_data_folder = f.temp / "file" / "data";
         },
         "staged-unreadable", "publisher", false},
        {"the installer path has no staging folder",
         [](auto& f) {
             // A bare file name has no staging folder, as staging_folder_of needs a version folder
             // and a staging folder above the installer. This fails after the record is written.
             const fs::path bare = installer_name;
             f.files.installers[bare] = f.files.installers[installer];
             f.files.signatures[staged_signature_path(bare)] = f.files.signatures[signature];
             f.request.installer = bare;
         },
         "launch-failed", "publisher", true},
        {"the staging folder cannot be opened as itself", [](auto& f) { f.files.folders.clear(); },
         "launch-failed", "folder " + staging.string(), true},
        {"the installer no longer has a path", [](auto& f) { f.files.installer_final.reset(); },
         "launch-failed", "final path", true},
        {"the installer's path is not plain",
         [](auto& f) { f.files.installer_final = staging / ".." / "1.4.0" / installer_name; },
         "launch-failed", "final path", true},
        {"the held installer lies outside the staging folder",
         [](auto& f) { f.files.installer_final = "/tmp/1.4.0" / fs::path(installer_name); },
         "launch-failed", "final path", true},
        {"the staging folder really is somewhere else",
         [](auto& f) { f.files.folders[staging] = "/tmp/updates"; }, "launch-failed", "final path",
         true},
        {"the sealed copy has no identity", [](auto& f) { f.files.identity_failure = "EBADF"; },
         "launch-failed", "identity", true},
        {"the process cannot be started", [](auto& f) { f.files.start_failure = "EPERM"; },
         "launch-failed", "start " + std::string(installer_bytes) + " | /P /UPDATE /R", true},
        {"the started process runs another file",
         [](auto& f) {
             // The started process reports an image identity unlike the sealed copy's, so it is
             // killed instead of resumed.
             f.files.image = FileIdentity{7, 43};
         },
         "launch-failed", "kill", true},
        {"the started process cannot be let run", [](auto& f) { f.files.resume_failure = "ESRCH"; },
         "launch-failed", "kill", true},
    };
    // A fresh fixture per case, so no arrangement or record carries over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchFixture f;
        c.arrange(f);
        const auto launched = f.launch();
        EXPECT_EQ(reason_of(launched), c.reason);
        const auto steps = f.steps();
        std::string last_step = c.last_step;
        // "{data}" is six characters long; it is swapped for this case's data folder, which may
        // have been changed by arrange.
        if (const auto at = last_step.find("{data}"); at != std::string::npos)
            last_step.replace(at, 6, f.request.local_data_folder.string());
        EXPECT_EQ(steps.empty() ? "" : steps.back(), last_step);
        EXPECT_EQ(fs::exists(f.attempt_file()), c.recorded);
        // Whatever was started was killed, and nothing else was released unfinished.
        const auto& calls = f.files.calls;
        // A started process must be killed exactly when the confirm step was reached. A failed
        // start never reaches confirm, so it has nothing to kill.
        const bool started = std::ranges::any_of(
            calls, [](const std::string& call) { return call.starts_with("start "); });
        const bool killed = std::ranges::find(calls, "kill") != calls.end();
        const bool confirmed = std::ranges::find(calls, "confirm") != calls.end();
        EXPECT_EQ(killed, started && confirmed) << ::testing::PrintToString(calls);
        // The log must never show "drop process", so a started process is not simply let go.
        EXPECT_EQ(std::ranges::find(calls, "drop process"), calls.end());
        // These two reasons cover several causes, so each must leave a diagnostic naming which one
        // happened.
        if (c.reason == "launch-failed" || c.reason == "staged-unreadable") {
            EXPECT_NE(f.diagnostics.str(), "") << "a cause worth logging was not logged";
        }
    }
}

TEST(InstallerLaunch, AnInstallerOverTheSizeCapIsTooLargeBeforeAnythingIsVerified) {
    // At installer_size_cap the bytes are read and then fail the signature check. One byte over,
    // the launch stops with too-large before it looks for the signature file's link.
    for (const std::uint64_t size : {installer_size_cap, installer_size_cap + 1}) {
        SCOPED_TRACE(size);
        LaunchFixture f;
        f.files.installers[installer] = std::make_shared<const std::string>(size, 'x');
        const auto launched = f.launch();
        // At the cap the bytes are read and verified (and are not what was signed).
        EXPECT_EQ(reason_of(launched), size > installer_size_cap ? "too-large" : "bad-signature");
        EXPECT_EQ(
            std::ranges::find(f.files.calls, "link? " + signature.string()) == f.files.calls.end(),
            size > installer_size_cap);
    }
}

TEST(InstallerLaunch, OnlyTheFirst8192BytesOfTheSignatureFileAreRead) {
    LaunchFixture f;
    // Text to the cap, then bytes that are not UTF-8: reading past the cap would call the
    // file unreadable; at the cap it is read and fails verification as too long.
    std::string text(staged_signature_cap, 'A');
    // Two 0xff bytes just past staged_signature_cap lie beyond what is read.
    text += "\xff\xff";
    f.files.signatures[signature] = text;
    EXPECT_EQ(reason_of(f.launch()), "bad-signature-encoding");
}

TEST(InstallerLaunchPaths, TheSignatureFileAndTheStagingFolderOfAnInstaller) {
    // staged_signature_path swaps the installer's extension for .minisig, or appends it to a name
    // with none.
    EXPECT_EQ(staged_signature_path(installer), signature);
    EXPECT_EQ(staged_signature_path("/a/b/setup"), fs::path("/a/b/setup.minisig"));

    struct Case {
        fs::path installer;
        std::optional<fs::path> staging;
    };
    // The staging folder is the installer's grandparent: file, version folder, staging folder.
    // Worked: "/1.4.0/setup.run" gives "/", while "/setup.run" and "1.4.0/setup.run" have no
    // grandparent and give nothing. A relative path is accepted.
    for (const auto& [path, expected] : std::initializer_list<Case>{
             {installer, staging},
             {"/updates/1.4.0/setup.run", fs::path("/updates")},
             {"/1.4.0/setup.run", fs::path("/")},
             {"/setup.run", std::nullopt},
             {"1.4.0/setup.run", std::nullopt},
             {"setup.run", std::nullopt},
             {"updates/1.4.0/setup.run", fs::path("updates")},
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(staging_folder_of(path), expected);
    }
}

TEST(InstallerLaunchPaths, FinalPathsAreAbsoluteAndPlain) {
    struct Case {
        std::string_view path;
        bool plain;
    };
    // Plain means absolute with no empty, ".", ".." or trailing component. "/" alone passes, and
    // spaces or non-ASCII letters do not matter.
    for (const auto& [path, plain] : std::initializer_list<Case>{
             {"/home/u/updates/1.4.0/setup.run", true},
             {"/", true},
             {"/a b/ü/setup (1).run", true},
             {"", false},
             {"home/u/setup.run", false},
             {"/home//u", false},
             {"/home/u/", false},
             {"/home/./u", false},
             {"/home/../u", false},
             {"/home/u/..", false},
             {"/..", false},
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(is_final_path(fs::path(path)), plain);
    }
}

TEST(InstallerLaunchPaths, TheInstallerMustLieStrictlyInsideTheStagingFolder) {
    struct Case {
        std::string_view folder;
        std::string_view file;
        bool inside;
    };
    // Exact component comparison: case-sensitive, no prefix matching ("updates2", "update"), no
    // ".." even when it leads back, and the folder itself is not inside.
    for (const auto& [folder, file, inside] : std::initializer_list<Case>{
             {"/d/updates", "/d/updates/1.4.0/setup.run", true},
             {"/d/updates", "/d/updates/setup.run", true},
             {"/", "/setup.run", true},
             {"/d/updates", "/d/updates", false},
             {"/d/updates", "/d/updates2/1.4.0/setup.run", false},
             {"/d/updates", "/d/Updates/1.4.0/setup.run", false},
             {"/d/updates", "/d/update/1.4.0/setup.run", false},
             {"/d/updates", "/d/updates/../updates/1.4.0/setup.run", false},
             {"/d/updates", "/e/updates/1.4.0/setup.run", false},
             {"/d/updates/1.4.0", "/d/updates/setup.run", false},
         }) {
        SCOPED_TRACE(std::string(folder) + " ⊃ " + std::string(file));
        EXPECT_EQ(lies_under(folder, file), inside);
    }
}

}  // namespace
}  // namespace vt
