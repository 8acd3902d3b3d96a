// Test support: a helper daemon started by a test (dbus-daemon, Xvfb) that reports one
// line when it is ready — on its standard output or on a descriptor it is told about —
// and is stopped when the object goes away.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace vt::testing {

class DaemonProcess {
public:
    // Where the daemon writes its ready line: its standard output, or the pipe's write
    // end whose number replaces every "{fd}" in the arguments.
    enum class Report { stdout_line, fd_argument };

    DaemonProcess(std::vector<std::string> args, Report report,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        int out[2];
        if (pipe(out) != 0) {
            error_ = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (report == Report::stdout_line) {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_addclose(&actions, out[1]);
        }
        for (auto& arg : args)
            for (auto at = arg.find("{fd}"); at != std::string::npos; at = arg.find("{fd}"))
                arg.replace(at, 4, std::to_string(out[1]));
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int spawned = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            pid_ = -1;
            not_installed_ = spawned == ENOENT;
            error_ = args[0] + " could not be started";
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::string text;
        while (text.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd ready{out[0], POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[512];
            auto got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        close(out[0]);
        if (auto end = text.find('\n'); end != std::string::npos && end > 0)
            line_ = text.substr(0, end);
        else
            error_ = args[0] + " reported nothing";
    }
    ~DaemonProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // The ready line without its line end; empty when error() is not.
    const std::string& line() const { return line_; }
    const std::string& error() const { return error_; }
    bool not_installed() const { return not_installed_; }

private:
    pid_t pid_ = -1;
    std::string line_;
    std::string error_;
    bool not_installed_ = false;
};

}  // namespace vt::testing
