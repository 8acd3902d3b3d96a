// The vellumtide-talk program itself under the test's X server and session bus: started
// with "--autostarted" its main window exists but stays hidden, and a second launch hands
// over to it (and ends at once), which shows that window.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/display_session.hpp"

extern char** environ;

namespace vt {
namespace {

namespace fs = std::filesystem;

// Runs the program with its own home folders, so nothing of the user's is touched.
class Program {
public:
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
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        args.insert(args.begin(), VT_SHELL_EXECUTABLE);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, VT_SHELL_EXECUTABLE, nullptr, nullptr, argv.data(), envp.data()) !=
            0)
            pid_ = -1;
    }
    ~Program() {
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
        while (!status_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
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
    fs::path home = mkdtemp(pattern);

    Program primary(home, {"--autostarted"});
    ASSERT_TRUE(primary.started());
    const std::string title = "Vellumtide Talk$";
    ASSERT_TRUE(
        eventually([&] { return !windows_named(title, false).empty(); }, std::chrono::seconds(60)))
        << "the main window was never created";
    EXPECT_EQ(windows_named(title, true), "") << "started hidden";
    EXPECT_FALSE(primary.wait_exit(std::chrono::seconds(0))) << "keeps running with no window";

    Program second(home, {});
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(
        eventually([&] { return !windows_named(title, true).empty(); }, std::chrono::seconds(60)))
        << "the second launch did not show the main window";
    EXPECT_EQ(windows_named(title, false).size(), windows_named(title, true).size())
        << "still one main window";
    EXPECT_FALSE(primary.wait_exit(std::chrono::seconds(0)));

    std::error_code ignored;
    fs::remove_all(home, ignored);
}

}  // namespace
}  // namespace vt
