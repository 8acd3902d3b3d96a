#include "updates/installed_copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vt {
namespace {

namespace fs = std::filesystem;

const fs::path data = "/home/u/.local/share/ai.vellumtide.talk";

// Only the running version's own folder under the data folder is an installed copy, and
// only when both paths are plain: the comparison is of components, exactly.
TEST(InstalledCopy, OnlyTheRunningVersionsOwnFolderUnderTheDataFolder) {
    struct Case {
        std::string_view name;
        fs::path file;
        fs::path data_folder;
        std::string_view version;
        bool installed;
    };
    const Case cases[] = {
        {"its own version's folder", data / "program/0.2.2/vellumtide-talk", data, "0.2.2", true},
        {"a pre-release with build metadata", data / "program/0.3.0-beta.1+linux/vellumtide-talk",
         data, "0.3.0-beta.1+linux", true},
        {"a build tree", "/home/u/src/vellumtide/build/release/src/vellumtide-talk", data, "0.2.2",
         false},
        {"the current link, never resolved", data / "program/current/vellumtide-talk", data,
         "0.2.2", false},
        {"another version's folder", data / "program/0.2.1/vellumtide-talk", data, "0.2.2", false},
        {"a folder that only begins like the data folder",
         "/home/u/.local/share/ai.vellumtide.talk-old/program/0.2.2/vellumtide-talk", data, "0.2.2",
         false},
        {"the data folder itself", data / "vellumtide-talk", data, "0.2.2", false},
        {"deeper in the version folder", data / "program/0.2.2/bin/vellumtide-talk", data, "0.2.2",
         false},
        {"another file in the version folder", data / "program/0.2.2/vellumtide-talk.old", data,
         "0.2.2", false},
        {"another program folder", data / "programs/0.2.2/vellumtide-talk", data, "0.2.2", false},
        {"a path with '..'", data / "program/0.2.1/../0.2.2/vellumtide-talk", data, "0.2.2", false},
        {"a path with an empty component",
         "/home/u/.local/share/ai.vellumtide.talk/program//0.2.2/"
         "vellumtide-talk",
         data, "0.2.2", false},
        {"a relative data folder and program",
         "share/ai.vellumtide.talk/program/0.2.2/"
         "vellumtide-talk",
         "share/ai.vellumtide.talk", "0.2.2", false},
        {"a version text that names another folder", data / "program/0.2.2/vellumtide-talk", data,
         "0.2.2/../0.2.2", false},
        {"a version text that is not canonical", data / "program/v0.2.2/vellumtide-talk", data,
         "v0.2.2", false},
        {"no version", data / "program/vellumtide-talk", data, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_installed_copy(RunningProgram{c.file, c.data_folder}, c.version), c.installed);
    }
}

// Start at sign-in goes through "current" under the data folder as the environment names
// it (a home folder that is a link resolves elsewhere), and a copy that is not installed
// starts itself.
TEST(InstalledCopy, SignInStartsAnInstalledCopyThroughCurrent) {
    const fs::path resolved = "/srv/homes/u/.local/share/ai.vellumtide.talk";
    const RunningProgram installed{resolved / "program/0.2.2/vellumtide-talk", resolved};
    EXPECT_EQ(sign_in_program(installed, data, "0.2.2"), data / "program/current/vellumtide-talk");
    EXPECT_EQ(current_program_file(data), data / "program/current/vellumtide-talk");
    EXPECT_EQ(installed_program_file(data, "0.2.2"), data / "program/0.2.2/vellumtide-talk");

    const RunningProgram build{"/home/u/build/src/vellumtide-talk", resolved};
    EXPECT_EQ(sign_in_program(build, data, "0.2.2"), build.file);
    // An installed copy of an older version that is still running is not this version's.
    EXPECT_EQ(sign_in_program(installed, data, "0.2.3"), installed.file);
}

}  // namespace
}  // namespace vt
