// Private folders on the real file system, under the common umask 022: made 0700 with
// their missing parents, tightened when they exist, followed through a link, and refused
// (and left alone) when they are not folders or not the user's.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/linux_paths.hpp"
#include "support/temp_folder.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits, setuid, setgid and sticky included, following a link as stat does; a
// path stat cannot read gives 0, which no check below expects.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Sets the process's umask for one test and puts the old one back.
class Umask {
public:
    // umask returns the mask it replaces, so the constructor both sets the new mask and keeps the
    // old one for the destructor.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(PrivateFolder, IsMadeOrTightenedToTheOwnerAlone) {
    Umask common(022);
    struct Case {
        const char* what;
        // Puts the folder into its starting state before make_private_folder runs; every case
        // expects 0700 afterwards.
        std::function<void(const fs::path& folder)> before;
    };
    for (const auto& [what, before] : std::vector<Case>{
             {"missing", [](const fs::path&) {}},
             {"open to everyone",
              [](const fs::path& folder) {
                  fs::create_directories(folder);
                  // perms::all is 0777, so here others can enter, read and write the folder.
                  fs::permissions(folder, fs::perms::all);
              }},
             {"readable by others",
              [](const fs::path& folder) {
                  fs::create_directories(folder);
                  fs::permissions(folder, static_cast<fs::perms>(0755));
                  // A file inside, so the loop can check that tightening the folder keeps its
                  // contents.
                  std::ofstream(folder / "cookies.sqlite") << "kept";
              }},
             {"setgid from its parent",
              [](const fs::path& folder) {
                  // 02750 sets the setgid bit; mode_of keeps that bit, so expecting exactly 0700
                  // proves it was cleared.
                  fs::create_directories(folder);
                  ::chmod(folder.c_str(), 02750);
              }},
         }) {
        SCOPED_TRACE(what);
        testing::TempFolder root;
        // The parent is set to a known 0755 so the check below can show it was left untouched.
        fs::permissions(root.path(), static_cast<fs::perms>(0755));
        const fs::path folder = root / "ai.vellumtide.talk";
        before(folder);
        ASSERT_TRUE(make_private_folder(folder));
        EXPECT_EQ(mode_of(folder), 0700u);
        // The parent was there already: it is the user's business, not ours.
        EXPECT_EQ(mode_of(root.path()), 0755u);
        // Nothing inside is lost.
        if (fs::exists(folder / "cookies.sqlite")) {
            EXPECT_EQ(testing::file_bytes(folder / "cookies.sqlite"), "kept");
        }
    }
}

TEST(PrivateFolder, MissingParentsAreMadePrivateToo) {
    Umask common(022);
    testing::TempFolder root;
    const fs::path data_home = root / "home/.local/share";
    // Under umask 022 plain creation would give 0755, so 0700 on each level shows the parents were
    // made private as well.
    ASSERT_TRUE(make_private_folder(data_home / "ai.vellumtide.talk"));
    for (const auto& made :
         {root / "home", root / "home/.local", data_home, data_home / "ai.vellumtide.talk"}) {
        SCOPED_TRACE(made.string());
        EXPECT_EQ(mode_of(made), 0700u);
    }
}

TEST(PrivateFolder, ALinkIsFollowedToTheFolderItNames) {
    Umask common(022);
    testing::TempFolder root;
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, static_cast<fs::perms>(0755));
    const fs::path link = root / "ai.vellumtide.talk";
    fs::create_directory_symlink(elsewhere, link);
    ASSERT_TRUE(make_private_folder(link));
    // The link stays a link: only the folder it names is tightened.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(mode_of(elsewhere), 0700u);
}

TEST(PrivateFolder, WhatIsNotTheUsersFolderIsRefusedAndLeftAlone) {
    Umask common(022);
    testing::TempFolder root;
    const fs::path file = root / "a-file";
    std::ofstream(file) << "not a folder";
    fs::permissions(file, static_cast<fs::perms>(0644));
    EXPECT_FALSE(make_private_folder(file));
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(testing::file_bytes(file), "not a folder");

    // A relative path is refused before anything is made.
    EXPECT_FALSE(make_private_folder("relative/folder"));

    // The file and relative cases above still run and count when the rest is skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs);
    fs::permissions(theirs, static_cast<fs::perms>(0755));
    // Gives the folder to an owner other than the root user running the test, so it is not the
    // user's.
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto made = make_private_folder(theirs);
    ASSERT_FALSE(made);
    // The refusal says why, naming another user as the owner.
    EXPECT_NE(made.error().find("another user"), std::string::npos) << made.error();
    EXPECT_EQ(mode_of(theirs), 0755u);
}

}  // namespace
}  // namespace vt
