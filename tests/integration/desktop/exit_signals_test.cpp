// The exit signals as the program takes them, in a probe program that takes them the same
// way: each of SIGTERM, SIGHUP and SIGINT reaches the main loop once and the program ends
// through its own exit work; one that comes before the loop runs is kept for it; a second
// signal ends the program at once, as the signal would have without a handler.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vt {
namespace {

using namespace std::chrono_literals;

std::string name_of(int signal) {
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? name : std::to_string(signal);
}

// The probe with its standard output on a pipe; ended and reaped when the test is done.
class Probe {
public:
    explicit Probe(const std::vector<std::string>& options) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<std::string> args{VT_EXIT_SIGNALS_PROBE};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, VT_EXIT_SIGNALS_PROBE, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Probe() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0; }
    void send(int signal) const { ::kill(pid_, signal); }

    // The next line of output, waiting at most `limit`; none at the end of the output.
    std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd ready{out_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char bytes[256];
            auto got = ::read(out_, bytes, sizeof bytes);
            if (got <= 0) return std::nullopt;
            buffer_.append(bytes, static_cast<std::size_t>(got));
        }
    }

    // How it ended, once it did within `limit`: "exit N" or "signal NAME".
    std::optional<std::string> ended(std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                            : "signal " + name_of(WTERMSIG(status));
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::optional<std::string> status_;
};

TEST(ExitSignals, EachEndsTheProgramThroughItsExitWorkOnce) {
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
        const std::string name = name_of(signal);
        SCOPED_TRACE(name);
        Probe probe({"--exit-work", "300"});
        ASSERT_TRUE(probe.started());
        ASSERT_EQ(probe.line(), "ready");
        probe.send(signal);
        EXPECT_EQ(probe.line(), "quit " + name);
        // The exit work ran to its end: the program ended by itself, with status 0.
        EXPECT_EQ(probe.line(), "ended");
        EXPECT_EQ(probe.ended(), "exit 0");
    }
}

TEST(ExitSignals, ASignalBeforeTheLoopRunsIsKeptForIt) {
    Probe probe({"--before-loop", "1500", "--exit-work", "0"});
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(probe.line(), "ready");
    probe.send(SIGTERM);
    EXPECT_EQ(probe.line(), "quit TERM");
    EXPECT_EQ(probe.line(), "ended");
    EXPECT_EQ(probe.ended(), "exit 0");
}

TEST(ExitSignals, ASecondSignalEndsTheProgramAtOnce) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int first, second;
        bool loop_hears_first;
    };
    for (const auto& [what, args, first, second, loop_hears_first] : std::vector<Case>{
             // Exit work that never ends: only the second signal ends the program.
             {"while the exit work runs", {}, SIGTERM, SIGINT, true},
             {"the same signal again", {}, SIGHUP, SIGHUP, true},
             // A main loop that never got to run: the second must not wait for it either.
             {"before the loop runs", {"--before-loop", "60000"}, SIGINT, SIGTERM, false},
         }) {
        SCOPED_TRACE(what);
        Probe probe(args);
        ASSERT_TRUE(probe.started());
        ASSERT_EQ(probe.line(), "ready");
        probe.send(first);
        if (loop_hears_first) {
            ASSERT_EQ(probe.line(), "quit " + name_of(first));
        } else {
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_FALSE(probe.ended(300ms)) << "the first signal must leave the exit work be";
        probe.send(second);
        EXPECT_EQ(probe.ended(5s), "signal " + name_of(second));
        // Never a second "quit": the loop hears one signal at most.
        EXPECT_EQ(probe.line(1s), std::nullopt);
    }
}

}  // namespace
}  // namespace vt
