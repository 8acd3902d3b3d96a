// The installer launch over real files and real processes: a staged installer signed by
// the minisign command, refused for every change made to it or around it after staging,
// and, when it is started, running exactly the verified bytes with "/P /UPDATE /R", even
// while another thread rewrites or replaces the staged file as fast as it can.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_installer_process.hpp"
#include "platform/linux/linux_staged_installer.hpp"
#include "support/temp_folder.hpp"
#include "updates/install_records.hpp"
#include "updates/installer_launch.hpp"
#include "updates/minisign.hpp"

extern char** environ;

namespace vt {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::write_bytes;

// Runs a program to its end; its exit status, or -1.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The exit status of a started installer, once it has ended; -1 when it did not exit.
int wait_for(std::uint64_t pid) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(pid), &status, 0) != static_cast<pid_t>(pid)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// No child of this process exists: nothing was left running, stopped or unreaped.
bool no_children() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG | __WALL) == -1 && errno == ECHILD;
}

void ignore_pieces(std::span<const std::uint8_t>) {}

constexpr std::string_view installer_name = "VellumtideTalk_1.4.0_production_stable_x64-setup.run";
constexpr std::string_view signature_name =
    "VellumtideTalk_1.4.0_production_stable_x64-setup.minisig";
const std::string trusted_comment =
    "timestamp:1714000000\tfile:" + std::string(installer_name) + "\tversion:1.4.0";

class StagedLaunch : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (run({"minisign", "-v"}) != 0) return;
        keys_ = std::make_unique<testing::TempFolder>();
        if (run({"minisign", "-G", "-W", "-p", (*keys_ / "v1.pub").string(), "-s",
                 (*keys_ / "v1.key").string()}) == 0)
            public_key_ = encode_base64(file_bytes(*keys_ / "v1.pub").value_or(""));
    }
    static void TearDownTestSuite() { keys_.reset(); }

    void SetUp() override {
        if (public_key_.empty()) GTEST_SKIP() << "the minisign command is not installed";
        fs::create_directories(version);
        fs::create_directories(out);
        request.installer = installer;
        request.version = "1.4.0";
        request.running_version = "0.2.2";
        request.ring = "stable";
        request.target = "production";
        request.local_data_folder = local;
    }

    // An installer that records what it was given and what it is, then ends. `mark` sets
    // one installer's bytes apart from another's.
    std::string script(std::string_view mark = "1.4.0") const {
        return "#!/bin/sh\n# Vellumtide Talk " + std::string(mark) + "\nout='" + out.string() +
               "'\n"
               "printf '%s\\n' \"$0\" \"$@\" > \"$out/args\"\n"
               "cat \"$0\" > \"$out/content\"\n"
               "cat '" +
               (local / attempt_file_name).string() +
               "' > \"$out/attempt\"\n"
               "exit 7\n";
    }

    // The installer and its signature file (the base64 text of the minisign output), as
    // staging leaves them.
    std::string signature_for(const fs::path& file) const {
        const fs::path made = temp / "made.minisig";
        EXPECT_EQ(run({"minisign", "-S", "-s", (*keys_ / "v1.key").string(), "-m", file.string(),
                       "-x", made.string(), "-t", trusted_comment}),
                  0);
        return encode_base64(file_bytes(made).value_or(""));
    }
    void stage(std::string_view bytes) {
        write_bytes(installer, bytes);
        write_bytes(signature, signature_for(installer));
    }

    InstallerLaunch launch() {
        const std::vector<UpdateKey> keys{{"v1", public_key_}};
        PublisherCheck publisher = [this](std::span<const std::uint8_t> bytes) {
            publisher_saw.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return std::optional<std::string>();
        };
        return launch_staged_installer(
            request, InstallerLaunchParts{files, publisher, clock, diagnostics, keys});
    }

    testing::TempFolder temp;
    fs::path local = temp / "data";
    fs::path staging = local / "updates";
    fs::path version = staging / "1.4.0";
    fs::path installer = version / installer_name;
    fs::path signature = version / signature_name;
    fs::path out = temp / "out";
    // This test program plays an installed copy of 0.2.2: where it really runs from is the
    // installer tests' business (tests/integration/installer/).
    LinuxStagedInstallerFiles files{[](const fs::path& data) -> Result<RunningProgram> {
        return RunningProgram{data / "program/0.2.2/vellumtide-talk", data};
    }};
    SystemClock clock;
    std::ostringstream diagnostics;
    std::string publisher_saw;
    InstallerLaunchRequest request;

    static inline std::unique_ptr<testing::TempFolder> keys_;
    static inline std::string public_key_;
};

TEST_F(StagedLaunch, TheVerifiedScriptRunsWithTheUpdateArgumentsAfterItsRecordIsWritten) {
    const std::string bytes = script();
    stage(bytes);
    const auto launched = launch();
    ASSERT_TRUE(launched) << launched.error() << "\n" << diagnostics.str();
    EXPECT_EQ(wait_for(launched->process_id), 7);

    // It ran its own verified bytes, given as its script, with the update arguments.
    EXPECT_EQ(file_bytes(out / "content"), bytes);
    EXPECT_EQ(file_bytes(out / "args"), "/dev/fd/3\n/P\n/UPDATE\n/R\n");
    EXPECT_EQ(publisher_saw, bytes);
    // The attempt record was there before it started.
    const auto attempt = file_bytes(out / "attempt");
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(attempt->starts_with(
        R"({"from":"0.2.2","to":"1.4.0","ring":"stable","target":"production","security":false,"at":)"))
        << *attempt;
    EXPECT_TRUE(no_children());
}

TEST_F(StagedLaunch, AnElfInstallerRunsAsTheSealedCopyItself) {
    const auto probe = file_bytes(VT_INSTALLER_PROBE);
    ASSERT_TRUE(probe);
    stage(*probe);
    ASSERT_EQ(setenv("VT_PROBE_OUT", out.c_str(), 1), 0);
    const auto launched = launch();
    unsetenv("VT_PROBE_OUT");
    ASSERT_TRUE(launched) << launched.error() << "\n" << diagnostics.str();
    EXPECT_EQ(wait_for(launched->process_id), 7);
    EXPECT_EQ(file_bytes(out / "args"), "/dev/fd/3\n/P\n/UPDATE\n/R\n");
    EXPECT_EQ(file_bytes(out / "image"), *probe);
    EXPECT_EQ(file_bytes(out / "content"), *probe);
    EXPECT_TRUE(no_children());
}

// Each change after staging, on real files, and what the launch answers. After a refusal
// nothing ran and no process is left; the record exists only when the refusal came after
// it was written.
TEST_F(StagedLaunch, ChangesAfterStagingAreRefused) {
    struct Case {
        std::string_view name;
        std::function<void(StagedLaunch&)> change;
        std::string_view reason;
        bool recorded;
    };
    const Case cases[] = {
        {"the staging folder replaced by a link",
         [](auto& t) {
             fs::rename(t.staging, t.local / "elsewhere");
             fs::create_directory_symlink(t.local / "elsewhere", t.staging);
         },
         "staged-reparse-point", false},
        {"the version folder replaced by a link",
         [](auto& t) {
             fs::rename(t.version, t.staging / "elsewhere");
             fs::create_directory_symlink(t.staging / "elsewhere", t.version);
         },
         "staged-reparse-point", false},
        {"the installer replaced by a link",
         [](auto& t) {
             fs::rename(t.installer, t.temp / "real.run");
             fs::create_symlink(t.temp / "real.run", t.installer);
         },
         "staged-reparse-point", false},
        {"the installer replaced by a folder",
         [](auto& t) {
             fs::remove(t.installer);
             fs::create_directory(t.installer);
         },
         "staged-reparse-point", false},
        {"the installer replaced by a FIFO",
         [](auto& t) {
             fs::remove(t.installer);
             ASSERT_EQ(mkfifo(t.installer.c_str(), 0600), 0);
         },
         "staged-unreadable", false},
        {"the installer edited",
         [](auto& t) { std::ofstream(t.installer, std::ios::app) << "echo one more line\n"; },
         "bad-signature", false},
        {"the ring changed from stable to beta", [](auto& t) { t.request.ring = "beta"; },
         "wrong-ring", false},
        {"the signature file deleted", [](auto& t) { fs::remove(t.signature); },
         "staged-unreadable", false},
        {"the signature file replaced by a link",
         [](auto& t) {
             fs::rename(t.signature, t.temp / "real.minisig");
             fs::create_symlink(t.temp / "real.minisig", t.signature);
         },
         "staged-reparse-point", false},
        // Only the first 8192 bytes are read: past them is no UTF-8 at all, which would make
        // the file unreadable; what is read is too long to be a signature text.
        {"the signature file longer than 8192 bytes",
         [](auto& t) {
             std::string text = file_bytes(t.signature).value_or("");
             text.resize(staged_signature_cap, '\n');
             text += "\xff\xfe\xff";
             write_bytes(t.signature, text);
         },
         "bad-signature-encoding", false},
        {"the attempt record cannot be written",
         [](auto& t) {
             write_bytes(t.temp / "file", "x");
             t.request.local_data_folder = t.temp / "file" / "data";
         },
         "staged-unreadable", false},
        {"the installer is signed but is no /bin/sh script",
         [](auto& t) {
             std::string bytes = t.script();
             bytes.replace(0, 9, "#!/bin/bash");
             t.stage(bytes);
         },
         "launch-failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local);
        fs::remove_all(temp / "real.run");
        fs::remove_all(temp / "real.minisig");
        fs::create_directories(version);
        request.ring = "stable";
        request.local_data_folder = local;
        stage(script());
        c.change(*this);

        const auto launched = launch();
        EXPECT_EQ(launched ? "launched" : launched.error(), c.reason) << diagnostics.str();
        if (launched) wait_for(launched->process_id);
        EXPECT_FALSE(fs::exists(out / "content")) << "the installer ran";
        EXPECT_EQ(fs::exists(local / attempt_file_name), c.recorded);
        EXPECT_TRUE(no_children());
    }
}

// The process state letter in /proc/<pid>/stat: "t" while held by its tracer.
std::string process_state(std::uint64_t pid) {
    const auto stat = file_bytes("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto after_name = stat.rfind(") ");
    return after_name == std::string::npos ? "" : stat.substr(after_name + 2, 1);
}

// The process start on its own: held before its first instruction, killed when its image is
// not the one expected or when it is dropped, and let run only by resume().
TEST_F(StagedLaunch, AStartedInstallerIsHeldUntilConfirmedAndDiesIfNot) {
    stage(script());
    auto held = files.open_installer(installer);
    ASSERT_TRUE(held);
    auto sealed = (*held)->read_sealed(installer_size_cap + 1, ignore_pieces);
    ASSERT_TRUE(sealed) << sealed.error();
    const auto identity = (*sealed)->identity();
    ASSERT_TRUE(identity);
    const std::vector<std::string> arguments{"/P", "/UPDATE", "/R"};

    {
        auto started = (*sealed)->start_stopped(arguments);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(process_state((*started)->process_id()), "t");
        auto other = *identity;
        ++other.inode;
        EXPECT_FALSE((*started)->confirm_image(other));
        (*started)->kill();
        EXPECT_TRUE(no_children());
    }
    {
        auto started = (*sealed)->start_stopped(arguments);
        ASSERT_TRUE(started) << started.error();
        EXPECT_TRUE((*started)->confirm_image(*identity));
        // Dropped without being let run.
    }
    EXPECT_TRUE(no_children());
    EXPECT_FALSE(fs::exists(out / "content")) << "an installer ran without being let run";

    auto started = (*sealed)->start_stopped(arguments);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE((*started)->confirm_image(*identity));
    ASSERT_TRUE((*started)->resume());
    EXPECT_EQ(wait_for((*started)->process_id()), 7);
    EXPECT_EQ(file_bytes(out / "content"), script());
}

// Whether the process is gone: reaped, or a zombie nobody has reaped yet.
bool gone(std::uint64_t pid) {
    const std::string state = process_state(pid);
    return state.empty() || state == "Z";
}

// A launcher that dies while its installer is held takes the installer with it: the shell
// killed mid-launch never leaves an unconfirmed installer to run.
TEST_F(StagedLaunch, AHeldInstallerDiesWithItsLauncher) {
    stage(script());
    int pid_pipe[2];
    ASSERT_EQ(pipe(pid_pipe), 0);
    const pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        // The launcher: starts the installer held, says which process it is, and ends
        // without letting it run.
        close(pid_pipe[0]);
        std::uint64_t installer_pid = 0;
        if (auto held = files.open_installer(installer)) {
            if (auto sealed = (*held)->read_sealed(installer_size_cap + 1, ignore_pieces)) {
                const std::vector<std::string> arguments{"/P", "/UPDATE", "/R"};
                if (auto started = (*sealed)->start_stopped(arguments)) {
                    installer_pid = (*started)->process_id();
                    (void)!write(pid_pipe[1], &installer_pid, sizeof installer_pid);
                    _exit(0);
                }
            }
        }
        (void)!write(pid_pipe[1], &installer_pid, sizeof installer_pid);
        _exit(1);
    }
    close(pid_pipe[1]);
    std::uint64_t installer_pid = 0;
    ASSERT_EQ(read(pid_pipe[0], &installer_pid, sizeof installer_pid),
              static_cast<ssize_t>(sizeof installer_pid));
    close(pid_pipe[0]);
    int status = 0;
    ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the launcher could not start it";
    ASSERT_NE(installer_pid, 0u);

    // The kill is sent as the launcher exits; the process may take a moment to go.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone(installer_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone(installer_pid));
    EXPECT_FALSE(fs::exists(out / "content")) << "the installer ran after its launcher died";
}

TEST_F(StagedLaunch, TheSealedCopyCannotBeChangedAndDoesNotFollowTheFile) {
    stage(script());
    auto held = files.open_installer(installer);
    ASSERT_TRUE(held);
    auto sealed = (*held)->read_sealed(installer_size_cap + 1, ignore_pieces);
    ASSERT_TRUE(sealed);
    write_bytes(installer, "#!/bin/sh\necho edited\n");
    const std::string_view copy(reinterpret_cast<const char*>((*sealed)->bytes().data()),
                                (*sealed)->bytes().size());
    EXPECT_EQ(copy, script());

    // Not even through /proc, with write access asked for anew.
    const auto identity = (*sealed)->identity();
    ASSERT_TRUE(identity);
    bool found = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) != 0 || FileIdentity{st.st_dev, st.st_ino} != *identity)
            continue;
        found = true;
        const int fd = open(entry.path().c_str(), O_WRONLY);
        if (fd >= 0) {
            EXPECT_LT(write(fd, "x", 1), 0) << "a sealed copy took a write";
            EXPECT_NE(ftruncate(fd, 1), 0) << "a sealed copy was shrunk";
            close(fd);
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(copy, script());

    // A limit reads no further than itself.
    auto capped = (*held)->read_sealed(9, ignore_pieces);
    ASSERT_TRUE(capped);
    EXPECT_EQ((*capped)->bytes().size(), 9u);
}

// The pieces handed out (and hashed by the launch) come from the copy once nothing can
// change it any more, and are exactly its bytes.
TEST_F(StagedLaunch, ThePiecesHandedOutAreTheSealedCopy) {
    std::string bytes = script();
    bytes.resize(300 * 1024, '#');  // several pieces
    stage(bytes);
    auto held = files.open_installer(installer);
    ASSERT_TRUE(held);
    std::string seen;
    int tries = 0;
    auto sealed =
        (*held)->read_sealed(installer_size_cap + 1, [&](std::span<const std::uint8_t> piece) {
            seen.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            if (seen.size() != piece.size()) return;  // once, at the first piece
            for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
                std::error_code error;
                const auto target = fs::read_symlink(entry.path(), error);
                if (error || !target.string().starts_with("/memfd:vellumtide-installer")) continue;
                ++tries;
                const int fd = open(entry.path().c_str(), O_RDWR);
                ASSERT_GE(fd, 0);
                EXPECT_LT(pwrite(fd, "x", 1, 0), 0)
                    << "the copy took a write while its pieces were handed out";
                EXPECT_EQ(mmap(nullptr, 1, PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED)
                    << "the copy could be mapped for writing";
                EXPECT_NE(ftruncate(fd, 1), 0) << "the copy was shrunk";
                close(fd);
            }
        });
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(tries, 1) << "the copy was not found";
    const std::string_view copy(reinterpret_cast<const char*>((*sealed)->bytes().data()),
                                (*sealed)->bytes().size());
    EXPECT_EQ(seen, bytes);
    EXPECT_EQ(copy, bytes);
}

#ifndef F_SEAL_EXEC
#define F_SEAL_EXEC 0x0020
#endif

// The sealed copy open in this process with `identity`: its mode and seals.
struct CopyFacts {
    bool found = false;
    mode_t mode = 0;
    int seals = 0;
};

CopyFacts copy_facts(const FileIdentity& identity) {
    CopyFacts facts;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) != 0 || FileIdentity{st.st_dev, st.st_ino} != identity)
            continue;
        const int fd = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        facts = {true, st.st_mode, fcntl(fd, F_GET_SEALS)};
        close(fd);
    }
    return facts;
}

// A script installer is only read (by /bin/sh, as /dev/fd/3), so its copy is made never
// executable, as vm.memfd_noexec=2 demands of every memfd; an ELF installer runs from its
// copy, which must be executable.
TEST_F(StagedLaunch, OnlyAnElfInstallersCopyCanBeExecuted) {
    const auto probe = file_bytes(VT_INSTALLER_PROBE);
    ASSERT_TRUE(probe);
    struct Case {
        std::string name;
        std::string bytes;
        bool executable;
    };
    for (const auto& c : {Case{"script", script(), false}, Case{"elf", *probe, true}}) {
        SCOPED_TRACE(c.name);
        write_bytes(installer, c.bytes);
        auto held = files.open_installer(installer);
        ASSERT_TRUE(held);
        auto sealed = (*held)->read_sealed(installer_size_cap + 1, ignore_pieces);
        ASSERT_TRUE(sealed) << sealed.error();
        const auto identity = (*sealed)->identity();
        ASSERT_TRUE(identity);
        const CopyFacts facts = copy_facts(*identity);
        ASSERT_TRUE(facts.found);
        ASSERT_GE(facts.seals, 0);
        if (c.executable) {
            EXPECT_NE(facts.mode & S_IXUSR, 0u);
        } else {
            EXPECT_EQ(facts.mode & 0111, 0u) << std::oct << facts.mode;
            EXPECT_NE(facts.seals & F_SEAL_EXEC, 0) << "the copy could be made executable";
        }
    }
}

// Where the system forbids executable memfds (vm.memfd_noexec=2, set here in a PID
// namespace of the test's own, which the setting belongs to), a script installer is still
// copied, confirmed and run. Needs the right to make PID and mount namespaces.
TEST_F(StagedLaunch, AScriptInstallerRunsWhereExecutableMemfdsAreForbidden) {
    if (access("/proc/sys/vm/memfd_noexec", F_OK) != 0)
        GTEST_SKIP() << "this kernel has no vm.memfd_noexec (Linux 6.3 or later has)";
    stage(script());
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        // 2: no PID namespace; 3: the setting refused; 4: the launch failed; 5: it did not run.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(2);
        const pid_t inner = fork();
        if (inner < 0) _exit(2);
        if (inner == 0) {
            // The launch confirms the started process through /proc, which must show this
            // namespace's processes: a /proc of its own, in a mount namespace of its own.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                _exit(2);
            const int setting = open("/proc/sys/vm/memfd_noexec", O_WRONLY | O_CLOEXEC);
            if (setting < 0 || write(setting, "2", 1) != 1) _exit(3);
            close(setting);
            auto held = files.open_installer(installer);
            if (!held) _exit(4);
            auto sealed = (*held)->read_sealed(installer_size_cap + 1, ignore_pieces);
            if (!sealed) _exit(4);
            const auto identity = (*sealed)->identity();
            const std::vector<std::string> arguments{"/P", "/UPDATE", "/R"};
            auto started = (*sealed)->start_stopped(arguments);
            if (!identity || !started || !(*started)->confirm_image(*identity) ||
                !(*started)->resume())
                _exit(4);
            _exit(wait_for((*started)->process_id()) == 7 ? 0 : 5);
        }
        int status = 0;
        if (waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) _exit(5);
        _exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no PID namespace can be made here";
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "vm.memfd_noexec cannot be set here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the launch failed, 5: the script did not run";
    EXPECT_EQ(file_bytes(out / "args"), "/dev/fd/3\n/P\n/UPDATE\n/R\n");
}

TEST(InstallerProgram, OnlyElfProgramsAndBinShScriptsAreStarted) {
    struct Case {
        std::string_view bytes;
        std::optional<InstallerProgram> program;
    };
    for (const auto& [bytes, program] : std::initializer_list<Case>{
             {"#!/bin/sh\necho hi\n", InstallerProgram::shell_script},
             {"#! /bin/sh \necho hi\n", InstallerProgram::shell_script},
             {"#!/bin/sh\r\necho hi\n", InstallerProgram::shell_script},
             {std::string_view("\x7f"
                               "ELF\x02\x01\x01",
                               7),
              InstallerProgram::elf},
             {"#!/bin/bash\necho hi\n", std::nullopt},
             {"#!/bin/sh -e\necho hi\n", std::nullopt},
             {"#!/bin/shell\necho hi\n", std::nullopt},
             {"#!/usr/bin/env sh\necho hi\n", std::nullopt},
             {"#!/bin/sh", std::nullopt},
             {"echo hi\n", std::nullopt},
             {"", std::nullopt},
         }) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(
            installer_program({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
            program);
    }
}

// While launches run, another thread keeps changing the staged installer: rewriting its
// bytes in place and replacing it by a rename, each time alternating the signed script
// with an unsigned one that would say so if it ran. Every launch either refuses or runs
// exactly the signed bytes.
TEST_F(StagedLaunch, AnInstallerChangedDuringLaunchesNeverRunsUnverifiedBytes) {
    const std::string good = script();
    // As long as the signed bytes, so that an edit in place never passes through a short
    // or empty file that would be refused anyway.
    const std::string evil = script("6.6.6");
    ASSERT_EQ(evil.size(), good.size());
    stage(good);
    const fs::path spare = version / "spare.tmp";

    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (unsigned round = 0; !stop.load(); ++round) {
            const std::string& bytes = round % 2 == 0 ? evil : good;
            if (round % 4 < 2) {
                // In place, through the same file.
                const int fd = open(installer.c_str(), O_WRONLY);
                if (fd >= 0) {
                    (void)!pwrite(fd, bytes.data(), bytes.size(), 0);
                    close(fd);
                }
            } else {
                // Another file renamed onto the name.
                const int fd = open(spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
                if (fd >= 0) {
                    (void)!write(fd, bytes.data(), bytes.size());
                    close(fd);
                    (void)!rename(spare.c_str(), installer.c_str());
                }
            }
            // The signed bytes stay for about a launch's time, the others briefly or not at
            // all, so that launches meet the file steady, mid-change, and changed between
            // their read and their start.
            const unsigned wait = round % 2 == 0 ? 200 * (round % 5) : 2000 + 300 * (round % 7);
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
        }
    });

    constexpr int launches = 1000;
    int made = 0;
    int started = 0;
    std::map<std::string, int> refused;
    bool unverified_ran = false;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < launches && !unverified_ran; ++i) {
        ++made;
        fs::remove(out / "content");
        const auto launched = launch();
        if (!launched) {
            ++refused[launched.error()];
            EXPECT_TRUE(launched.error() == "bad-signature" ||
                        launched.error() == "staged-unreadable" ||
                        launched.error() == "launch-failed")
                << launched.error() << "\n"
                << diagnostics.str();
            unverified_ran = fs::exists(out / "content");
            EXPECT_FALSE(unverified_ran) << "launch " << i << " refused, yet something ran";
            continue;
        }
        ++started;
        EXPECT_EQ(wait_for(launched->process_id), 7) << "launch " << i;
        const auto ran = file_bytes(out / "content");
        unverified_ran = ran != good;
        EXPECT_EQ(ran, good) << "launch " << i << " ran other bytes than the verified ones";
    }
    stop = true;
    changer.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    std::printf("%d launches in %lld ms: %d ran the verified bytes", made,
                static_cast<long long>(took.count()), started);
    for (const auto& [reason, count] : refused) std::printf(", %d %s", count, reason.c_str());
    std::printf("\n");
    // Without a launch that got through, the race would not have been tried at all.
    EXPECT_GT(started, 0);
    EXPECT_TRUE(no_children());
}

}  // namespace
}  // namespace vt
