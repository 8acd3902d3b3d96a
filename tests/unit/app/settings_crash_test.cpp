// Kills a process in the middle of saving a settings file, many times, and checks what a
// later start would find on disk.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/saver_contents.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::saver_content;
using testing::TempFolder;

constexpr int kills_wanted = 200;
// Starting a sanitizer build of the saver takes a while on a busy machine; the test stops
// killing when its budget is spent, but not before it has seen enough kills to count.
constexpr auto time_budget = std::chrono::seconds(60);
constexpr int kills_needed = 50;

struct Outcome {
    int whole = 0;   // the file held exactly one of the two contents
    int second = 0;  // of those, the second content: the saver got past its first save
    int torn = 0;    // anything else: partial, mixed, empty or missing
    std::string first_torn;
};

std::uint32_t crash_seed() {
    if (const char* fixed = std::getenv("VT_CRASH_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(fixed, nullptr, 10));
    return std::random_device{}();
}

// Starts the saver, waits until its first save is complete, lets it run for a random
// moment, then kills it. Returns false when the saver could not be run as planned.
bool run_and_kill(const std::string& mode, const fs::path& target, std::mt19937& random) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = VT_SETTINGS_SAVER;
    std::string target_text = target.string();
    char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), target_text.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "could not start " << program;
        return false;
    }

    // "ready" arrives once the first save is complete; a saver that fails exits instead.
    std::string line;
    bool ready = false;
    pollfd watch{out[0], POLLIN, 0};
    while (!ready && ::poll(&watch, 1, 10000) == 1) {
        char c = 0;
        if (::read(out[0], &c, 1) != 1) break;
        line.push_back(c);
        ready = line == "ready\n";
    }
    ::close(out[0]);
    if (ready) {
        std::uniform_int_distribution<int> pause_us(0, 3000);
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(ready) << "saver did not complete its first save: " << line;
    return ready;
}

enum class Until { budget_spent, first_torn };

Outcome kill_while_saving(const std::string& mode, std::uint32_t seed, Until until) {
    TempFolder temp;
    const fs::path target = temp / "settings" / "ring.json";
    const std::string contents[2] = {saver_content(0), saver_content(1)};
    std::mt19937 random(seed);
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + time_budget;
    for (int i = 0; i < kills_wanted && std::chrono::steady_clock::now() < deadline; ++i) {
        if (!run_and_kill(mode, target, random)) break;
        const auto found = file_bytes(target);
        if (found && (*found == contents[0] || *found == contents[1])) {
            ++outcome.whole;
            if (*found == contents[1]) ++outcome.second;
        } else {
            if (outcome.torn++ == 0)
                outcome.first_torn = found ? std::to_string(found->size()) + " bytes" : "missing";
            if (until == Until::first_torn) break;
        }
    }
    return outcome;
}

TEST(SettingsCrash, ReplaceLeavesOldOrNewContentWhole) {
    const std::uint32_t seed = crash_seed();
    std::cout << "seed " << seed << " (set VT_CRASH_SEED to repeat)\n";
    const Outcome outcome = kill_while_saving("replace", seed, Until::budget_spent);
    std::cout << outcome.whole + outcome.torn << " kills, " << outcome.second
              << " files held the second content\n";
    EXPECT_EQ(outcome.torn, 0) << "first torn file: " << outcome.first_torn;
    EXPECT_GE(outcome.whole, kills_needed);
    // Kills landed both before and after the saver's first replace: the renames and the
    // writes in between were interrupted, not only the first write.
    EXPECT_GT(outcome.second, 0);
    EXPECT_LT(outcome.second, outcome.whole);
}

// The control: the same harness against a direct write must catch a torn file, or the
// test above proves nothing.
TEST(SettingsCrash, DirectWriteIsCaughtTorn) {
    const std::uint32_t seed = crash_seed();
    std::cout << "seed " << seed << " (set VT_CRASH_SEED to repeat)\n";
    const Outcome outcome = kill_while_saving("direct", seed, Until::first_torn);
    std::cout << "first torn file (" << outcome.first_torn << ") after "
              << outcome.whole + outcome.torn << " kills\n";
    EXPECT_EQ(outcome.torn, 1) << "no torn file in " << outcome.whole << " kills";
}

}  // namespace
}  // namespace vt
