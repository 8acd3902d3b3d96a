#include "platform/linux/linux_installer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/linux/owned_fd.hpp"

extern char** environ;

namespace vt {

namespace {

constexpr const char* shell_path = "/bin/sh";
// In the child: the sealed copy (inherited by the program), the file executed, the pipe on
// which a failure before the exec is reported, and the pipe on which we say "go".
constexpr int script_fd = 3;
constexpr const char* script_name = "/dev/fd/3";
constexpr int program_fd = 4;
constexpr int report_fd = 5;
constexpr int go_fd = 6;

// What failed in the child before the exec.
enum class ChildStep : int { descriptors = 1, no_go = 2, exec = 3 };

std::string errno_text(std::string_view what, int error = errno) {
    return std::string(what) + ": " + std::strerror(error);
}

FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileIdentity> identity_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(errno_text("could not look at " + path));
    return identity_of(st);
}

// The shell that runs script installers: a regular file owned by root that neither its
// group nor others may write, so no user process can have put other code there.
Result<OwnedFd> open_system_shell(FileIdentity& identity) {
    OwnedFd fd(::open(shell_path, O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno_text(std::string("could not open ") + shell_path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(errno_text("fstat of the shell"));
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail(std::string(shell_path) + " is not a root-owned file only root may change");
    identity = identity_of(st);
    return fd;
}

// ptrace takes its data argument as a pointer-sized word.
void* ptrace_word(int value) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<unsigned>(value)));
}

// Waits for the next change of the child, retrying interrupted waits.
bool wait_child(pid_t pid, int& status) {
    while (true) {
        if (::waitpid(pid, &status, __WALL) == pid) return true;
        if (errno != EINTR) return false;
    }
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (wait_child(pid, status)) {
        if (WIFEXITED(status) || WIFSIGNALED(status)) return;
    }
}

// Only async-signal-safe calls from here to the exec: the shell has other threads, and the
// child has a copy of their locks in whatever state they were.
[[noreturn]] void become_installer(int sealed, int program, int report, int go, char* const* argv) {
    auto give_up = [&report](ChildStep step) {
        const std::array<int, 2> failure{static_cast<int>(step), errno};
        (void)!::write(report, failure.data(), sizeof failure);
        ::_exit(127);
    };
    // Lift everything out of the way first, so that moving one into place cannot close
    // another.
    const int high_sealed = ::fcntl(sealed, F_DUPFD_CLOEXEC, 10);
    const int high_program = ::fcntl(program, F_DUPFD_CLOEXEC, 10);
    const int high_report = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
    const int high_go = ::fcntl(go, F_DUPFD_CLOEXEC, 10);
    if (high_sealed < 0 || high_program < 0 || high_report < 0 || high_go < 0)
        give_up(ChildStep::descriptors);
    // dup2 onto the same number would keep close-on-exec, so each flag is set explicitly.
    if (::dup2(high_report, report_fd) < 0 || ::fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0)
        ::_exit(127);
    report = report_fd;
    if (::dup2(high_sealed, script_fd) < 0 || ::fcntl(script_fd, F_SETFD, 0) != 0 ||
        ::dup2(high_program, program_fd) < 0 || ::fcntl(program_fd, F_SETFD, FD_CLOEXEC) != 0 ||
        ::dup2(high_go, go_fd) < 0 || ::fcntl(go_fd, F_SETFD, FD_CLOEXEC) != 0)
        give_up(ChildStep::descriptors);
    // The installer gets the standard streams and its own file, nothing else of ours.
    if (::close_range(go_fd + 1, ~0U, 0) != 0) give_up(ChildStep::descriptors);

    // Signal dispositions set to ignore and blocked signals would outlive the exec; the
    // installer starts with the defaults.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // No exec until the parent holds us with PTRACE_O_EXITKILL in force. If the parent dies
    // first, the socket reads as closed (our copy of its end was closed above) and nothing
    // is executed.
    char go_byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(go_fd, &go_byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) give_up(ChildStep::no_go);
    ::syscall(SYS_execveat, program_fd, "", argv, environ, AT_EMPTY_PATH);
    give_up(ChildStep::exec);
    ::_exit(127);
}

// What the child reported before it ended, if anything.
std::string child_failure(int report) {
    std::array<int, 2> failure{};
    const ssize_t n = ::read(report, failure.data(), sizeof failure);
    if (n != static_cast<ssize_t>(sizeof failure)) return "it ended before its program started";
    switch (static_cast<ChildStep>(failure[0])) {
        case ChildStep::descriptors:
            return errno_text("it could not arrange its descriptors", failure[1]);
        case ChildStep::no_go:
            return "it was never told to go on";
        case ChildStep::exec:
            return errno_text("its program could not be executed", failure[1]);
    }
    return "it ended before its program started";
}

class LinuxStoppedInstaller final : public StoppedInstaller {
public:
    LinuxStoppedInstaller(pid_t pid, InstallerProgram program, FileIdentity shell)
        : pid_(pid), program_(program), shell_(shell) {}
    LinuxStoppedInstaller(const LinuxStoppedInstaller&) = delete;
    LinuxStoppedInstaller& operator=(const LinuxStoppedInstaller&) = delete;
    ~LinuxStoppedInstaller() override {
        if (!done_) kill_and_reap(pid_);
    }

    std::uint64_t process_id() const override { return static_cast<std::uint64_t>(pid_); }

    Status confirm_image(const FileIdentity& installer) override {
        const std::string proc = "/proc/" + std::to_string(pid_);
        // An ELF installer is itself the image; a script's image is the checked shell.
        const FileIdentity expected = program_ == InstallerProgram::elf ? installer : shell_;
        const auto image = identity_at(proc + "/exe");
        if (!image) return fail(image.error());
        if (*image != expected) return fail("its image is not the file that was checked");
        // What the program was given as its own file is the sealed copy.
        const auto script = identity_at(proc + "/fd/" + std::to_string(script_fd));
        if (!script) return fail(script.error());
        if (*script != installer) return fail("its descriptor 3 is not the sealed installer");
        return ok();
    }

    Status resume() override {
        if (::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr) != 0)
            return fail(errno_text("PTRACE_DETACH"));
        done_ = true;
        return ok();
    }

    void kill() override {
        if (done_) return;
        kill_and_reap(pid_);
        done_ = true;
    }

    // It ended on its own and was reaped: its number may belong to another process now.
    void ended() { done_ = true; }

private:
    pid_t pid_;
    InstallerProgram program_;
    FileIdentity shell_;
    bool done_ = false;  // let run, or killed and reaped
};

bool is_blank(std::uint8_t c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::optional<InstallerProgram> installer_program(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with("\x7f"
                         "ELF"))
        return InstallerProgram::elf;
    if (!text.starts_with("#!")) return std::nullopt;
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(2, end - 2);
    while (!line.empty() && is_blank(static_cast<std::uint8_t>(line.front())))
        line.remove_prefix(1);
    while (!line.empty() &&
           (is_blank(static_cast<std::uint8_t>(line.back())) || line.back() == '\r'))
        line.remove_suffix(1);
    // Run by the shell it names, never by another one.
    if (line != shell_path) return std::nullopt;
    return InstallerProgram::shell_script;
}

Result<std::unique_ptr<StoppedInstaller>> start_sealed_installer(
    int sealed_fd, std::span<const std::uint8_t> bytes, std::span<const std::string> arguments) {
    const auto program = installer_program(bytes);
    if (!program) return fail("it is neither an ELF program nor a script for /bin/sh");

    FileIdentity shell{};
    OwnedFd shell_fd;
    if (*program == InstallerProgram::shell_script) {
        auto opened = open_system_shell(shell);
        if (!opened) return fail(opened.error());
        shell_fd = std::move(*opened);
    }
    const int exec_fd = *program == InstallerProgram::shell_script ? shell_fd.get() : sealed_fd;

    // Everything the child needs is made before the fork.
    std::vector<std::string> words;
    if (*program == InstallerProgram::shell_script) words.emplace_back(shell_path);
    words.emplace_back(script_name);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    std::array<int, 2> report_pipe{};
    std::array<int, 2> go_pipe{};
    if (::pipe2(report_pipe.data(), O_CLOEXEC) != 0) return fail(errno_text("pipe2"));
    OwnedFd report_read(report_pipe[0]);
    OwnedFd report_write(report_pipe[1]);
    // A socket rather than a pipe for "go": if the child is already gone, sending fails
    // with EPIPE instead of raising SIGPIPE, which would end the shell.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go_pipe.data()) != 0)
        return fail(errno_text("socketpair"));
    OwnedFd go_read(go_pipe[0]);
    OwnedFd go_write(go_pipe[1]);

    const pid_t pid = ::fork();
    if (pid < 0) return fail(errno_text("fork"));
    if (pid == 0)
        become_installer(sealed_fd, exec_fd, report_write.get(), go_read.get(), argv.data());
    report_write.reset();
    go_read.reset();
    // From here on, every way out that does not let it run kills it.
    auto process = std::make_unique<LinuxStoppedInstaller>(pid, *program, shell);

    // Traced before it may exec: it dies with us (the tracing thread), and it stops right
    // after its exec, before the program's first instruction.
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, ptrace_word(PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC)) !=
        0)
        return fail(
            errno_text("ptrace is not available to hold it before it runs, so it was not started"));
    const char go_byte = 'g';
    if (::send(go_write.get(), &go_byte, 1, MSG_NOSIGNAL) != 1)
        return fail(errno_text("could not let it exec"));
    go_write.reset();

    int status = 0;
    while (true) {
        if (!wait_child(pid, status)) return fail(errno_text("waitpid"));
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            process->ended();
            return fail(child_failure(report_read.get()));
        }
        if (WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) break;
        // A signal sent to it before its exec is passed on as it would have arrived; a stop
        // of any other kind is not expected, and it is not let go on.
        if (!WIFSTOPPED(status) || (status >> 16) != 0)
            return fail("it stopped for another reason than its exec");
        if (::ptrace(PTRACE_CONT, pid, nullptr, ptrace_word(WSTOPSIG(status))) != 0)
            return fail(errno_text("PTRACE_CONT"));
    }
    return process;
}

}  // namespace vt
