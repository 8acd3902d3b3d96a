#include "updates/staging.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/sim_http.hpp"
#include "platform/sim/sim_paths.hpp"
#include "support/temp_folder.hpp"
#include "updates/download.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

TEST(StagingFolder, IsUpdatesInTheLocalDataFolder) {
    sim::SimPaths paths(fs::path("/s"), fs::path("/l/ai.vellumtide.talk"));
    EXPECT_EQ(staging_folder(paths), fs::path("/l/ai.vellumtide.talk/updates"));
    sim::SimPaths none(fs::path("/s"), std::nullopt);
    EXPECT_EQ(staging_folder(none), std::nullopt);
}

// The local names of a staged version; the signature and partial files swap the
// installer's extension, however many dots the version has.
TEST(StagedFiles, Names) {
    struct Case {
        std::string version;
        config::UpdateTarget target;
        std::string installer;
        std::string signature;
        std::string partial;
    };
    const std::vector<Case> cases{
        {"1.4.0", config::UpdateTarget::production, "VellumtideTalk_1.4.0_x64-setup.run",
         "VellumtideTalk_1.4.0_x64-setup.minisig", "VellumtideTalk_1.4.0_x64-setup.part"},
        {"1.4.0", config::UpdateTarget::staging, "VellumtideTalk_1.4.0_staging_x64-setup.run",
         "VellumtideTalk_1.4.0_staging_x64-setup.minisig",
         "VellumtideTalk_1.4.0_staging_x64-setup.part"},
        {"2.0.0-rc.1+build.7", config::UpdateTarget::production,
         "VellumtideTalk_2.0.0-rc.1+build.7_x64-setup.run",
         "VellumtideTalk_2.0.0-rc.1+build.7_x64-setup.minisig",
         "VellumtideTalk_2.0.0-rc.1+build.7_x64-setup.part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto files = staged_files("/l/updates", *parse_version(c.version), c.target);
        const fs::path folder = fs::path("/l/updates") / c.version;
        EXPECT_EQ(files.folder, folder);
        EXPECT_EQ(files.installer, folder / c.installer);
        EXPECT_EQ(files.signature, folder / c.signature);
        EXPECT_EQ(files.partial, folder / c.partial);
    }
}

// Where the staging folder or the version folder cannot be made, nothing can be staged.
TEST(PartialInstaller, BeginFailsWhereNoFolderCanBeMade) {
    struct Case {
        std::string name;
        std::string blocker;  // a plain file standing where a folder must be
    };
    const std::vector<Case> cases{
        {"local data folder is a file", "local"},
        {"staging folder is a file", "local/updates"},
        {"version folder is a file", "local/updates/1.4.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        fs::create_directories((temp / c.blocker).parent_path());
        testing::write_bytes(temp / c.blocker, "in the way");
        auto partial = PartialInstaller::begin(temp / "local" / "updates", *parse_version("1.4.0"),
                                               config::UpdateTarget::production);
        EXPECT_FALSE(partial);
        EXPECT_EQ(testing::file_bytes(temp / c.blocker), "in the way");
    }
}

// A destroyed staging that was never committed is discarded.
TEST(PartialInstaller, DroppedUncommittedLeavesNothing) {
    TempFolder temp;
    const auto staging = temp / "updates";
    {
        auto partial = PartialInstaller::begin(staging, *parse_version("1.4.0"),
                                               config::UpdateTarget::production);
        ASSERT_TRUE(partial);
        std::string bytes = "half an installer";
        partial->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        EXPECT_EQ(partial->written(), bytes.size());
        EXPECT_TRUE(fs::exists(partial->files().partial));
    }
    EXPECT_FALSE(fs::exists(staging));
}

// The disk fills up halfway through: the download still runs to its end so that the
// installer is verified, but nothing is staged and the partial file is gone.
TEST(PartialInstaller, WriteFailureStillHashesAndStagesNothing) {
    TempFolder temp;
    const auto staging = temp / "updates";
    auto partial =
        PartialInstaller::begin(staging, *parse_version("1.4.0"), config::UpdateTarget::production);
    ASSERT_TRUE(partial);

    std::vector<std::string> chunks(8, std::string(64 * 1024, 'z'));
    std::string whole;
    for (const auto& chunk : chunks) whole += chunk;
    sim::SimHttp http;
    sim::SimHttpReply reply;
    reply.chunks = chunks;
    http.script(reply);

    // A file size limit makes writes past 100 KiB fail with EFBIG, as a full disk would.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 100 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto digest = download_installer(http, {"https://u/i.run", "a", installer_timeout}, &*partial);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest,
              digest_of({reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()}));
    EXPECT_TRUE(partial->failed());
    EXPECT_LT(partial->written(), whole.size());
    EXPECT_FALSE(partial->commit("signature"));
    EXPECT_FALSE(fs::exists(staging));
}

// A commit happens once; a second one, or a commit after a discard, does nothing.
TEST(PartialInstaller, CommitsOnce) {
    TempFolder temp;
    const auto staging = temp / "updates";
    auto partial =
        PartialInstaller::begin(staging, *parse_version("1.4.0"), config::UpdateTarget::production);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->commit("sig"));
    EXPECT_FALSE(partial->commit("other"));
    partial->discard();
    EXPECT_EQ(names_in(staging / "1.4.0"),
              (std::set<std::string>{"VellumtideTalk_1.4.0_x64-setup.run",
                                     "VellumtideTalk_1.4.0_x64-setup.minisig"}));
    EXPECT_EQ(testing::file_bytes(partial->files().signature), "sig");
}

}  // namespace
}  // namespace vt
