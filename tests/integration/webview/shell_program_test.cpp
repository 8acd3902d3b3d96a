// The vellumtide-talk program itself under the test's X server and session bus: started
// with "--autostarted" its main window exists but stays hidden, and a second launch hands
// over to it (and ends at once), which shows that window. Its command line is answered
// with no display at all.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "support/display_session.hpp"
#include "support/temp_folder.hpp"

// Runs the built program as a separate process to check how a second launch behaves and how its
// command line is answered. Program spawns it with a private home and reaps it, either through
// wait_exit or by sending SIGTERM when it goes out of scope. windows_named asks xdotool which
// windows carry a title, and eventually polls a condition until a deadline. run_without_a_desktop
// spawns it with every display and session-bus variable removed and its output sent to files, then
// reads those files back once it ends or is killed.
extern char** environ;

namespace vt {
namespace {

namespace fs = std::filesystem;

// Runs the program with its own home folders, so nothing of the user's is touched.
class Program {
public:
    // Builds the child's environment from the test's own. Every HOME and XDG_ entry is dropped,
    // not only the four set again below, so variables such as XDG_RUNTIME_DIR do not reach the
    // child, while DISPLAY and the session bus address pass through unchanged.
    Program(const fs::path& home, std::vector<std::string> args) {
        std::vector<std::string> env;
        for (char** item = environ; *item != nullptr; ++item) {
            std::string entry = *item;
            if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
            env.push_back(entry);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
        std::vector<char*> envp;
        // envp and argv hold pointers into the strings of env and args, so both vectors must stay
        // alive and unresized until posix_spawn returns.
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // argv[0] is the executable path itself, ahead of the caller's arguments.
        args.insert(args.begin(), VT_SHELL_EXECUTABLE);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // posix_spawn reports failure through its return value, not errno; a pid_ of -1 then makes
        // started() false and the destructor do nothing.
        if (posix_spawn(&pid_, VT_SHELL_EXECUTABLE, nullptr, nullptr, argv.data(), envp.data()) !=
            0)
            pid_ = -1;
    }
    ~Program() {
        // Only a child whose exit wait_exit has not already seen is stopped; the blocking waitpid
        // reaps it so no zombie is left behind.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit status once it ended within `limit`.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls every 50 ms; once status_ is set, later calls return it without calling waitpid
        // again, since the child has already been reaped.
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Encodes the outcome the way a shell does: an exit code as is, a signal as 128
                // plus its number, so SIGTERM (15) gives 143.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Window ids xdotool finds for the title, only the mapped ones when `visible`.
std::string windows_named(const std::string& title, bool visible) {
    // The output is xdotool's list of window ids, one per line, or empty when none match; its
    // errors go to /dev/null, so a failing xdotool also reads as no window.
    std::string command = std::string("xdotool search ") + (visible ? "--onlyvisible " : "") +
                          "--name '" + title + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        pclose(pipe);
    }
    return out;
}

// Checks the condition before the first sleep, so one already true returns at once; it then polls
// every 100 ms and may run one poll past the limit.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

TEST(ShellProgram, AutostartedHiddenThenShownBySecondLaunch) {
    VT_REQUIRE_DISPLAY();
    char pattern[] = "/tmp/vt-program-XXXXXX";
    // mkdtemp fills in the X's of pattern in place and returns it; both launches below get this
    // same home.
    fs::path home = mkdtemp(pattern);

    Program primary(home, {"--autostarted"});
    ASSERT_TRUE(primary.started());
    // xdotool's --name takes a regular expression; the trailing $ means a title that goes on past
    // these words, such as 'Vellumtide Talk chat heads', does not match.
    const std::string title = "Vellumtide Talk$";
    ASSERT_TRUE(
        eventually([&] { return !windows_named(title, false).empty(); }, std::chrono::seconds(60)))
        << "the main window was never created";
    EXPECT_EQ(windows_named(title, true), "") << "started hidden";
    EXPECT_FALSE(primary.wait_exit(std::chrono::seconds(0))) << "keeps running with no window";

    Program second(home, {});
    ASSERT_TRUE(second.started());
    // The second launch must finish by itself with status 0 within the minute, rather than keep
    // running with a window of its own.
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(
        eventually([&] { return !windows_named(title, true).empty(); }, std::chrono::seconds(60)))
        << "the second launch did not show the main window";
    // The visible ids are a subset of all ids, so equal lengths of the two outputs mean every main
    // window is now shown.
    EXPECT_EQ(windows_named(title, false).size(), windows_named(title, true).size())
        << "still one main window";
    EXPECT_FALSE(primary.wait_exit(std::chrono::seconds(0)));

    // remove_all with an error_code does not throw when the folder is gone or cannot be removed.
    std::error_code ignored;
    fs::remove_all(home, ignored);
}

// What the program printed and how it ended, run with no display, no Wayland and no
// session bus: nothing it could start on or hand over to. Killed after `limit`.
struct Printed {
    // Empty when the program had to be killed at the deadline, which makes any expected status
    // fail.
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Besides HOME and XDG_ entries, DISPLAY, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and
// GDK_BACKEND are stripped; HOME and XDG_RUNTIME_DIR then point into a fresh temporary folder.
Printed run_without_a_desktop(const std::vector<std::string>& args, std::chrono::seconds limit) {
    testing::TempFolder folder;
    std::vector<std::string> env;
    for (char** item = environ; *item != nullptr; ++item) {
        std::string entry = *item;
        bool desktop = false;
        for (const char* prefix : {"HOME=", "XDG_", "DISPLAY=", "WAYLAND_DISPLAY=",
                                   "DBUS_SESSION_BUS_ADDRESS=", "GDK_BACKEND="})
            desktop = desktop || entry.rfind(prefix, 0) == 0;
        if (!desktop) env.push_back(entry);
    }
    env.push_back("HOME=" + folder.path().string());
    env.push_back("XDG_RUNTIME_DIR=" + folder.path().string());
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{VT_SHELL_EXECUTABLE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const fs::path out = folder / "stdout";
    const fs::path err = folder / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads from /dev/null so the program cannot wait on a terminal; standard
    // output and error go to files readable only by the user, emptied first.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Printed printed;
    int spawned =
        posix_spawn(&pid, VT_SHELL_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
    // The file actions are only needed during the spawn call itself, so they are released before
    // its result is checked.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << VT_SHELL_EXECUTABLE;
        return printed;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            printed.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // At the deadline the child is killed with SIGKILL, which cannot be caught, and reaped;
        // status stays empty.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The files are read only after the child has ended, so they hold everything it printed; a
    // missing file reads as empty text.
    printed.out = testing::file_bytes(out).value_or("");
    printed.err = testing::file_bytes(err).value_or("");
    return printed;
}

TEST(ShellProgram, CommandLineIsAnsweredWithoutADisplay) {
    using ::testing::AllOf;
    using ::testing::HasSubstr;
    using ::testing::IsEmpty;
    using ::testing::Matcher;
    using ::testing::StartsWith;
    // --version must print exactly one line: the product name, a space and the build version.
    const std::string version =
        std::string(config::product_name) + " " + std::string(config::build_version()) + "\n";
    // Only the first line of the help text is pinned down; the rest may change freely.
    const auto usage = StartsWith("Usage: vellumtide-talk [--autostarted]\n");
    // A refusal names the offending option on the first line of standard error and points to
    // --help somewhere after it.
    auto refused = [](const std::string& option) -> Matcher<std::string> {
        return AllOf(StartsWith("vellumtide-talk: unknown option '" + option + "'\n"),
                     HasSubstr("Try 'vellumtide-talk --help'"));
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        Matcher<std::string> out;
        Matcher<std::string> err;
    };
    // The cases show that --help wins over --autostarted and a --version before it, that an
    // unknown option is refused with status 2 even after --help, and that options match exactly:
    // another case or an '=value' suffix is refused.
    for (const auto& [args, status, out, err] : std::initializer_list<Case>{
             {{"--help"}, 0, usage, IsEmpty()},
             {{"--version"}, 0, version, IsEmpty()},
             {{"--autostarted", "--help"}, 0, usage, IsEmpty()},
             {{"--version", "--help"}, 0, usage, IsEmpty()},
             {{"--bogus"}, 2, IsEmpty(), refused("--bogus")},
             {{"--help", "-x"}, 2, IsEmpty(), refused("-x")},
             {{"--Autostarted"}, 2, IsEmpty(), refused("--Autostarted")},
             {{"--autostarted=1"}, 2, IsEmpty(), refused("--autostarted=1")},
         }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto printed = run_without_a_desktop(args, std::chrono::seconds(30));
        // Standard error is shown beside a wrong status, to tell a crash from a refusal.
        EXPECT_EQ(printed.status, status) << printed.err;
        EXPECT_THAT(printed.out, out);
        EXPECT_THAT(printed.err, err);
    }
}

}  // namespace
}  // namespace vt
