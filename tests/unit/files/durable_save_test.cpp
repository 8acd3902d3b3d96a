// What a save asks of the disk, in order. A test cannot pull the power, so this program
// stands between the code and the C library: it defines fsync, fdatasync, rename and
// renameat itself (an executable's definitions win over the library's), notes each call with
// the paths it concerns, and passes it on. A file is safe from a power cut when its content
// was flushed before the rename that gives it its name, and the rename itself once its
// folder was flushed after it.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/settings_files.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "support/temp_folder.hpp"

namespace {

std::mutex calls_mutex;
bool recording = false;
std::vector<std::string> calls;

std::string descriptor_path(int fd) {
    if (fd == AT_FDCWD) return std::filesystem::current_path().string();
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    return n < 0 ? "?" : std::string(buffer, static_cast<std::size_t>(n));
}

std::string at(int folder, const char* name) {
    if (name[0] == '/') return name;
    return descriptor_path(folder) + "/" + name;
}

void note(std::string call) {
    std::lock_guard lock(calls_mutex);
    if (recording) calls.push_back(std::move(call));
}

template <class Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fsync(int fd) {
    note("flush " + descriptor_path(fd));
    static auto* real = next_definition<int(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd) {
    note("flush " + descriptor_path(fd));
    static auto* real = next_definition<int(int)>("fdatasync");
    return real(fd);
}

int rename(const char* from, const char* to) noexcept {
    note("rename " + std::string(from) + " -> " + to);
    static auto* real = next_definition<int(const char*, const char*)>("rename");
    return real(from, to);
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept {
    note("rename " + at(from_folder, from) + " -> " + at(to_folder, to));
    static auto* real = next_definition<int(int, const char*, int, const char*)>("renameat");
    return real(from_folder, from, to_folder, to);
}

}  // extern "C"

namespace vt {
namespace {

namespace fs = std::filesystem;

// The calls made while `save` runs.
std::vector<std::string> calls_during(const std::function<bool()>& save) {
    {
        std::lock_guard lock(calls_mutex);
        calls.clear();
        recording = true;
    }
    const bool saved = save();
    std::lock_guard lock(calls_mutex);
    recording = false;
    EXPECT_TRUE(saved);
    return calls;
}

std::optional<std::size_t> position(const std::vector<std::string>& calls,
                                    const std::string& call) {
    const auto found = std::find(calls.begin(), calls.end(), call);
    if (found == calls.end()) return std::nullopt;
    return static_cast<std::size_t>(found - calls.begin());
}

class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Every file the shell replaces whole: its content reaches the disk before it takes the
// file's name, and the name itself right after. A save repeated over an existing file does
// the same.
TEST(DurableSave, FlushesTheFileBeforeItsRenameAndTheFolderAfter) {
    testing::TempFolder temp;
    const fs::path base = fs::canonical(temp.path());
    ScopedVariable config_home("XDG_CONFIG_HOME", (base / "config").string());
    LinuxAutostart autostart({"Vellumtide Talk", "ai.vellumtide.talk"},
                             fs::path("/opt/vellumtide/vellumtide-talk"));

    struct Case {
        std::string name;
        fs::path target;
        fs::path staged;
        std::function<bool()> save;
    };
    const fs::path hotkeys = base / "settings" / "hotkeys.json";
    const fs::path floor = base / "settings" / "signed-floor.json";
    const fs::path entry = base / "config" / "autostart" / "ai.vellumtide.talk.desktop";
    const std::vector<Case> cases{
        {"a settings file", hotkeys, base / "settings" / "hotkeys.json.tmp",
         [&] {
             return replace_file(hotkeys, R"({"talk":"F8"})", FolderFailure::stop).has_value();
         }},
        {"a file staged under its own name", floor, base / "settings" / "signed-floor.part",
         [&] {
             return replace_file_via(floor, base / "settings" / "signed-floor.part", "{}",
                                     FolderFailure::stop)
                 .has_value();
         }},
        {"the start-at-sign-in entry", entry, fs::path(entry.string() + ".tmp"),
         [&] { return autostart.enable().has_value(); }},
    };
    for (const auto& c : cases) {
        for (const char* round : {"first save", "second save"}) {
            SCOPED_TRACE(c.name + ", " + round);
            const auto made = calls_during(c.save);
            const auto file_flushed = position(made, "flush " + c.staged.string());
            const auto renamed =
                position(made, "rename " + c.staged.string() + " -> " + c.target.string());
            const auto folder_flushed = position(made, "flush " + c.target.parent_path().string());
            ASSERT_TRUE(renamed) << ::testing::PrintToString(made);
            ASSERT_TRUE(file_flushed) << "the content was never flushed\n"
                                      << ::testing::PrintToString(made);
            ASSERT_TRUE(folder_flushed) << "the folder was never flushed\n"
                                        << ::testing::PrintToString(made);
            EXPECT_LT(*file_flushed, *renamed) << ::testing::PrintToString(made);
            EXPECT_GT(*folder_flushed, *renamed) << ::testing::PrintToString(made);
            EXPECT_TRUE(fs::is_regular_file(c.target));
            EXPECT_FALSE(fs::exists(c.staged));
        }
    }
}

}  // namespace
}  // namespace vt
