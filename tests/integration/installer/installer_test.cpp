// The Linux installer as users and the shell run it: a ".run" made by the release tool
// around a small program built for these tests (tests/support/installed_program_fixture.cpp,
// one per version), run by /bin/sh and every other POSIX shell found here (dash, bash), each
// time in a home folder of its own. What it leaves on disk is read back; what it starts
// says how it was started.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/settings.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "support/code_signing_pki.hpp"
#include "support/temp_folder.hpp"
#include "updates/publisher_signature.hpp"

extern char** environ;

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_bytes;
using testing::write_bytes;

const std::string product(config::product_name);
const std::string identifier(config::identifier);

// --- Processes ---------------------------------------------------------------------------

struct Ran {
    int status = -1;  // the exit status; -1 when it did not exit by itself in time
    std::string out;
    std::string err;
};

using Environment = std::map<std::string, std::string>;

// A program with pipes on its three standard streams.
class Child {
public:
    Child(const std::vector<std::string>& argv, const Environment& env) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> args;
        std::vector<std::string> argv_copy = argv;
        for (auto& arg : argv_copy) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> env_text;
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int spawned =
            posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) {
            ADD_FAILURE() << "could not start " << argv[0];
            pid_ = -1;
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }

    void write_input(std::string_view text) {
        if (in_ >= 0 && !text.empty()) {
            const auto written = ::write(in_, text.data(), text.size());
            EXPECT_EQ(written, static_cast<ssize_t>(text.size()));
        }
    }
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // Reads the standard output until it holds a whole line; the line, without its end.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (ran_.out.find('\n') == std::string::npos) {
            if (!pump(deadline)) return std::nullopt;
        }
        const auto end = ran_.out.find('\n');
        std::string line = ran_.out.substr(0, end);
        ran_.out.erase(0, end + 1);
        return line;
    }

    // Everything it writes until both outputs close, then its exit status.
    Ran finish(std::chrono::milliseconds limit) {
        close_input();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while ((out_ >= 0 || err_ >= 0) && pump(deadline)) {
        }
        if (out_ >= 0 || err_ >= 0) return ran_;  // still writing: status -1, killed later
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                ran_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        return ran_;
    }

private:
    // One round of reading; false once the deadline passed or both outputs are closed.
    bool pump(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (out_ < 0 && err_ < 0)) return false;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
        for (auto [fd, text] : {std::pair{&out_, &ran_.out}, std::pair{&err_, &ran_.err}}) {
            if (*fd < 0) continue;
            const pollfd& polled = fd == &out_ ? fds[0] : fds[1];
            if ((polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[4096];
            const auto got = ::read(*fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(*fd);
                *fd = -1;
            } else {
                text->append(buffer, static_cast<std::size_t>(got));
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    Ran ran_;
};

Ran run(const std::vector<std::string>& argv, const Environment& env,
        std::chrono::milliseconds limit = 60s) {
    Child child(argv, env);
    return child.finish(limit);
}

Environment inherited_environment() {
    Environment env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    return env;
}

std::size_t line_count(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Waits for `path` to exist; its content.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return file_bytes(path);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::string link_text(const fs::path& link) {
    std::error_code error;
    const auto target = fs::read_symlink(link, error);
    return error ? std::string() : target.string();
}

// --- The installers -----------------------------------------------------------------------

// Made once for all tests: one installer per fixture version, and one that packs the 0.2.3
// program as 0.2.4.
struct Installers {
    testing::TempFolder folder;
    std::map<std::string, fs::path> by_version;
    fs::path wrong_version;
};

Installers* installers = nullptr;

fs::path make_installer(const fs::path& program, const std::string& version, const fs::path& out) {
    const Ran made = run({VT_RELEASE_TOOL, "--make-installer", "--program", program.string(),
                          "--version", version, "--out", out.string()},
                         inherited_environment());
    EXPECT_EQ(made.status, 0) << made.err;
    const fs::path expected =
        out / ("VellumtideTalk_" + version + std::string(config::installer_file_suffix));
    EXPECT_EQ(made.out, expected.string() + "\n");
    return expected;
}

// The archive's place in an installer, as its script says.
struct PayloadPlace {
    std::size_t offset = 0;
    std::size_t size = 0;
};

PayloadPlace payload_place(const std::string& installer) {
    auto number = [&](std::string_view name) -> std::size_t {
        const auto at = installer.find("\n" + std::string(name) + "=");
        if (at == std::string::npos) return 0;
        return std::stoul(installer.substr(at + name.size() + 2));
    };
    return {number("payload_offset"), number("payload_size")};
}

// The shells to run the installer with: /bin/sh and, if they are other programs, dash and
// bash.
std::vector<std::string> shells() {
    std::vector<std::string> found;
    std::set<fs::path> seen;
    for (const char* shell :
         {"/bin/sh", "/usr/bin/dash", "/bin/dash", "/usr/bin/bash", "/bin/bash"}) {
        std::error_code error;
        const auto real = fs::canonical(shell, error);
        if (error || !seen.insert(real).second) continue;
        found.emplace_back(shell);
    }
    return found;
}

class InstallerRun : public ::testing::TestWithParam<std::string> {
public:
    static void SetUpTestSuite() {
        installers = new Installers;
        const fs::path out = installers->folder.path();
        installers->by_version["0.2.3"] = make_installer(VT_PROGRAM_0_2_3, "0.2.3", out);
        installers->by_version["0.2.4"] = make_installer(VT_PROGRAM_0_2_4, "0.2.4", out);
        installers->by_version["0.2.5"] = make_installer(VT_PROGRAM_0_2_5, "0.2.5", out);
        installers->wrong_version = make_installer(VT_PROGRAM_0_2_3, "0.2.4", out / "wrong");
    }
    static void TearDownTestSuite() {
        delete installers;
        installers = nullptr;
    }

protected:
    InstallerRun() {
        fs::create_directories(home_);
        fs::create_directories(markers_);
    }

    const std::string& shell() const { return GetParam(); }
    static fs::path installer(const std::string& version) {
        return installers->by_version.at(version);
    }

    Environment env() const {
        Environment env = inherited_environment();
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "VELLUMTIDE_INSTALLER_WAIT"})
            env.erase(name);
        env["HOME"] = home_.string();
        env["VT_FIXTURE_MARKERS"] = markers_.string();
        for (const auto& [name, value] : extra_env_) env[name] = value;
        return env;
    }

    Ran install(const fs::path& file, std::vector<std::string> args = {"--no-start"}) {
        std::vector<std::string> argv{shell(), file.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env());
    }
    void install_ok(const std::string& version) {
        const Ran ran = install(installer(version));
        ASSERT_EQ(ran.status, 0) << ran.err;
    }

    // As the shell starts an update: the installer on descriptor 3, run as /dev/fd/3 with the
    // update arguments by a parent that exits `parent_stays` later. Returns once the parent
    // and the installer are both done.
    Ran update_by_a_parent(const fs::path& file, std::string_view parent_stays) {
        const std::string parent_script =
            "exec 3<\"$1\"\n"
            "\"$2\" /dev/fd/3 /P /UPDATE /R &\n"
            "sleep \"$3\"\n"
            ": >\"$4\"\n"
            "exit 0\n";
        return run({"/bin/sh", "-c", parent_script, "old-shell", file.string(), shell(),
                    std::string(parent_stays), parent_gone().string()},
                   env());
    }

    fs::path data() const { return home_ / ".local/share" / identifier; }
    fs::path programs() const { return data() / "program"; }
    fs::path current_program() const { return programs() / "current" / "vellumtide-talk"; }
    fs::path menu_file() const {
        return home_ / ".local/share/applications" / (identifier + ".desktop");
    }
    fs::path autostart_file() const {
        return home_ / ".config/autostart" / (identifier + ".desktop");
    }
    fs::path marker(std::string_view version) const {
        return markers_ / ("started-" + std::string(version));
    }
    fs::path parent_gone() const { return temp_ / "parent-gone"; }

    // The names in the program folder, links marked with "->".
    std::set<std::string> program_folder() const {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(programs(), error)) {
            std::string name = entry.path().filename().string();
            if (entry.is_symlink()) name += " -> " + link_text(entry.path());
            names.insert(name);
        }
        return names;
    }

    std::string expected_exec() const {
        return desktop_exec_argument(current_program().string()).value_or("?");
    }

    testing::TempFolder temp_;
    fs::path home_ = temp_ / "home";
    fs::path markers_ = temp_ / "markers";
    Environment extra_env_;
};

std::string shell_name(const ::testing::TestParamInfo<std::string>& info) {
    return fs::path(info.param).filename().string() +
           (info.param.starts_with("/bin/") ? "_bin" : "_usr");
}

// --- Installing by hand --------------------------------------------------------------------

TEST_P(InstallerRun, AFirstInstallLaysOutTheVersionTheLinkAndTheMenuEntryButNoAutostart) {
    const Ran ran = install(installer("0.2.3"));
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_NE(ran.out.find("Installed " + product + " 0.2.3 in " + (programs() / "0.2.3").string()),
              std::string::npos)
        << ran.out;

    EXPECT_EQ(program_folder(), (std::set<std::string>{"0.2.3", "current -> 0.2.3"}));
    const auto program = programs() / "0.2.3" / "vellumtide-talk";
    EXPECT_EQ(file_bytes(program), file_bytes(VT_PROGRAM_0_2_3));
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    const auto icon = file_bytes(programs() / "0.2.3" / "vellumtide-talk.png").value_or("");
    EXPECT_TRUE(icon.starts_with("\x89PNG\r\n\x1a\n")) << "no PNG icon";
    const Ran version = run({current_program().string(), "--version"}, env());
    EXPECT_EQ(version.out, product + " 0.2.3\n");

    const std::string entry = file_bytes(menu_file()).value_or("");
    EXPECT_NE(entry.find("\nName=" + product + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=" + expected_exec() + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + (programs() / "current/vellumtide-talk.png").string() + "\n"),
              std::string::npos)
        << entry;
    // Start at sign-in is the user's choice: no entry is made for it.
    EXPECT_FALSE(fs::exists(autostart_file()));
    // Nothing started.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(marker("0.2.3")));
}

TEST_P(InstallerRun, AFirstInstallStartsTheProgramOnItsOwnUnlessToldNotTo) {
    const Ran ran = install(installer("0.2.3"), {});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto started = wait_for_file(marker("0.2.3"), 10s);
    ASSERT_TRUE(started) << "the program was not started\n" << ran.out;
    EXPECT_NE(started->find("image=" + (programs() / "0.2.3/vellumtide-talk").string() + "\n"),
              std::string::npos)
        << *started;
    EXPECT_NE(started->find("arguments=\n"), std::string::npos) << *started;
    EXPECT_NE(started->find("session-leader=yes\n"), std::string::npos) << *started;
    EXPECT_NE(started->find("terminal=no\n"), std::string::npos) << *started;
    EXPECT_TRUE(fs::exists(data() / "vellumtide-talk.log"));
}

// Each newer version becomes current, the one before stays as "previous", older ones go; an
// existing start-at-sign-in entry is pointed through the link (nothing else in it changes),
// and none is made where there was none. Running the same installer again changes nothing.
TEST_P(InstallerRun, NewerInstallsSwitchTheLinkKeepThePreviousAndPruneTheRest) {
    install_ok("0.2.3");
    install_ok("0.2.4");
    EXPECT_EQ(program_folder(),
              (std::set<std::string>{"0.2.3", "0.2.4", "current -> 0.2.4", "previous -> 0.2.3"}));
    EXPECT_FALSE(fs::exists(autostart_file()));

    // The user turned start at sign-in on in the old version, from a build tree even.
    const auto entry = vt::autostart_entry("/home/u/build/src/vellumtide-talk", product);
    ASSERT_TRUE(entry);
    fs::create_directories(autostart_file().parent_path());
    write_bytes(autostart_file(), *entry + "X-GNOME-Autostart-Delay=5\n");

    install_ok("0.2.5");
    EXPECT_EQ(program_folder(),
              (std::set<std::string>{"0.2.4", "0.2.5", "current -> 0.2.5", "previous -> 0.2.4"}));
    std::string expected_entry = *entry;
    expected_entry.replace(
        expected_entry.find("Exec="),
        expected_entry.find('\n', expected_entry.find("Exec=")) - expected_entry.find("Exec="),
        "Exec=" + expected_exec() + " --autostarted");
    EXPECT_EQ(file_bytes(autostart_file()), expected_entry + "X-GNOME-Autostart-Delay=5\n");
    // The entry as the shell itself writes it for an installed copy.
    EXPECT_EQ(vt::autostart_entry(current_program(), product), expected_entry);

    // Again: the same state, the previous version not lost.
    const auto menu_before = file_bytes(menu_file());
    install_ok("0.2.5");
    EXPECT_EQ(program_folder(),
              (std::set<std::string>{"0.2.4", "0.2.5", "current -> 0.2.5", "previous -> 0.2.4"}));
    EXPECT_EQ(file_bytes(menu_file()), menu_before);
    EXPECT_EQ(file_bytes(programs() / "0.2.5/vellumtide-talk"), file_bytes(VT_PROGRAM_0_2_5));

    // Going back by hand to an older installer makes it current and keeps the newer.
    install_ok("0.2.3");
    EXPECT_EQ(program_folder(),
              (std::set<std::string>{"0.2.3", "0.2.5", "current -> 0.2.3", "previous -> 0.2.5"}));
}

// --- Updates --------------------------------------------------------------------------------

TEST_P(InstallerRun, AnUpdateWaitsForTheShellToExitThenStartsTheNewVersion) {
    install_ok("0.2.3");
    extra_env_["VT_FIXTURE_AFTER"] = parent_gone().string();
    const Ran parent = update_by_a_parent(installer("0.2.4"), "2");
    ASSERT_EQ(parent.status, 0) << parent.err;
    EXPECT_EQ(parent.err, "");

    const auto started = wait_for_file(marker("0.2.4"), 10s);
    ASSERT_TRUE(started) << "the new version was not started\n"
                         << file_bytes(data() / "install.log").value_or("(no install.log)");
    // Not before the old shell had gone.
    EXPECT_NE(started->find("after=yes\n"), std::string::npos) << *started;
    EXPECT_NE(started->find("image=" + (programs() / "0.2.4/vellumtide-talk").string() + "\n"),
              std::string::npos)
        << *started;
    EXPECT_NE(started->find("session-leader=yes\n"), std::string::npos) << *started;
    EXPECT_NE(started->find("terminal=no\n"), std::string::npos) << *started;
    EXPECT_EQ(link_text(programs() / "current"), "0.2.4");
    EXPECT_EQ(link_text(programs() / "previous"), "0.2.3");
    EXPECT_NE(
        file_bytes(data() / "install.log").value_or("").find("Started " + product + " 0.2.4."),
        std::string::npos);
}

TEST_P(InstallerRun, AnUpdateWhoseShellDoesNotExitInTimeIsInstalledButNotStarted) {
    install_ok("0.2.3");
    extra_env_["VELLUMTIDE_INSTALLER_WAIT"] = "1";
    const Ran parent = update_by_a_parent(installer("0.2.4"), "4");
    ASSERT_EQ(parent.status, 0) << parent.err;
    EXPECT_NE(parent.out.find("did not exit within 1 seconds"), std::string::npos) << parent.out;
    EXPECT_NE(file_bytes(data() / "install.log").value_or("").find("did not exit within 1 seconds"),
              std::string::npos);
    EXPECT_EQ(link_text(programs() / "current"), "0.2.4");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(marker("0.2.4")));
    EXPECT_FALSE(fs::exists(marker("0.2.3")));
}

// The shell has already gone when an update turns out damaged: the version it was running
// is started again, and the log says why.
TEST_P(InstallerRun, AFailedUpdateStartsTheVersionItWasToReplaceAgain) {
    install_ok("0.2.3");
    std::string damaged = file_bytes(installer("0.2.4")).value_or("");
    const PayloadPlace place = payload_place(damaged);
    ASSERT_GT(place.size, 0u);
    damaged[place.offset + place.size / 2] ^= 0x01;
    const fs::path file = temp_ / "damaged.run";
    write_bytes(file, damaged);

    const Ran parent = update_by_a_parent(file, "1");
    ASSERT_EQ(parent.status, 0) << parent.err;
    EXPECT_NE(parent.err.find("is damaged"), std::string::npos) << parent.err;
    const auto started = wait_for_file(marker("0.2.3"), 10s);
    ASSERT_TRUE(started) << "the old version was not started again";
    EXPECT_NE(started->find("session-leader=yes\n"), std::string::npos) << *started;
    EXPECT_EQ(link_text(programs() / "current"), "0.2.3");
    EXPECT_FALSE(fs::exists(programs() / "0.2.4"));
    const std::string log = file_bytes(data() / "install.log").value_or("");
    EXPECT_NE(log.find("is damaged"), std::string::npos) << log;
    EXPECT_NE(log.find("Started the installed " + product + " again."), std::string::npos) << log;
}

// The update as the shell starts it: the installer copied into a sealed memfd, run by
// /bin/sh as /dev/fd/3. The program it starts holds nothing of the installer's: no
// descriptor to the copy (which would pin the whole installer in memory for as long as the
// program runs), none to the install lock.
TEST_P(InstallerRun, TheProgramAnUpdateStartsHoldsNoDescriptorOfTheInstallers) {
    if (shell() != "/bin/sh") GTEST_SKIP() << "the shell runs its installers with /bin/sh";
    install_ok("0.2.3");
    const Ran launcher = run({VT_SEALED_LAUNCHER, installer("0.2.4").string()}, env());
    ASSERT_EQ(launcher.status, 0) << launcher.err;

    const auto started = wait_for_file(marker("0.2.4"), 20s);
    ASSERT_TRUE(started) << "the new version was not started\n"
                         << file_bytes(data() / "install.log").value_or("(no install.log)");
    const auto line = started->find("descriptors=");
    ASSERT_NE(line, std::string::npos) << *started;
    const std::string descriptors = started->substr(line, started->find('\n', line) - line);
    EXPECT_EQ(descriptors.find("memfd:"), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find("install.lock"), std::string::npos) << descriptors;
    EXPECT_EQ(link_text(programs() / "current"), "0.2.4");
}

// An update and an installer started by hand at the same time. The machine is made slow at
// the worst moments (a PATH that puts a pause before a command): the update to 0.2.4 pauses
// before it switches the links, the hand-started 0.2.3 before it compares its installed
// copy, so that without a lock it would switch and prune in the update's pause and remove
// the version the update then makes current. Both end well, one after the other, and
// what is left is one consistent install whose current version runs.
TEST_P(InstallerRun, TwoInstallersAtOnceLeaveOneConsistentRunnableInstall) {
    install_ok("0.2.3");
    auto slowed = [&](std::string_view tool, std::string_view seconds) {
        const fs::path folder = temp_ / ("slow-" + std::string(tool));
        fs::create_directories(folder);
        const Ran found = run({"/bin/sh", "-c", "command -v \"$1\"", "find", std::string(tool)},
                              inherited_environment());
        EXPECT_EQ(found.status, 0) << tool << " is not installed";
        const std::string real = found.out.substr(0, found.out.find('\n'));
        write_bytes(folder / tool,
                    "#!/bin/sh\nsleep " + std::string(seconds) + "\nexec '" + real + "' \"$@\"\n");
        fs::permissions(folder / tool, fs::perms::owner_all);
        Environment slow = env();
        slow["PATH"] = folder.string() + ":" + slow["PATH"];
        return slow;
    };
    const Environment update_env = slowed("ln", "3");
    const Environment by_hand_env = slowed("cmp", "2");
    Child update({shell(), installer("0.2.4").string(), "--no-start"}, update_env);
    Child by_hand({shell(), installer("0.2.3").string(), "--no-start"}, by_hand_env);
    const Ran updated = update.finish(120s);
    const Ran installed = by_hand.finish(120s);
    EXPECT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(installed.status, 0) << installed.err;

    const std::string current = link_text(programs() / "current");
    ASSERT_TRUE(current == "0.2.3" || current == "0.2.4") << current;
    const Ran version = run({current_program().string(), "--version"}, env());
    EXPECT_EQ(version.out, product + " " + current + "\n")
        << ::testing::PrintToString(program_folder());
    const std::string other = current == "0.2.3" ? "0.2.4" : "0.2.3";
    EXPECT_EQ(program_folder(), (std::set<std::string>{"0.2.3", "0.2.4", "current -> " + current,
                                                       "previous -> " + other}));
    // Compared, not printed: a program's bytes make an unreadable failure.
    EXPECT_TRUE(file_bytes(programs() / "0.2.3/vellumtide-talk") == file_bytes(VT_PROGRAM_0_2_3));
    EXPECT_TRUE(file_bytes(programs() / "0.2.4/vellumtide-talk") == file_bytes(VT_PROGRAM_0_2_4));
}

// --- Refusals ---------------------------------------------------------------------------------

TEST_P(InstallerRun, ADamagedOrWrongInstallerIsRefusedAndThePreviousInstallKeepsWorking) {
    const std::string good = file_bytes(installer("0.2.4")).value_or("");
    const PayloadPlace place = payload_place(good);
    ASSERT_GT(place.offset, 0u);
    ASSERT_EQ(place.offset + place.size, good.size());
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    std::string flipped = good;
    flipped[place.offset + place.size / 2] ^= 0x01;
    const std::vector<Case> cases{
        {"a byte of the archive changed", flipped, "is damaged"},
        {"cut short inside the archive", good.substr(0, place.offset + place.size / 2),
         "is incomplete"},
        {"cut short before the archive", good.substr(0, place.offset - 8), "is incomplete"},
        {"a program that says it is another version",
         file_bytes(installers->wrong_version).value_or(""),
         "does not run as " + product + " 0.2.4 here (it said: " + product + " 0.2.3)"},
    };
    install_ok("0.2.3");
    const auto menu_before = file_bytes(menu_file());
    const auto folder_before = program_folder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = temp_ / "bad.run";
        write_bytes(file, c.bytes);
        const Ran ran = install(file);
        EXPECT_EQ(ran.status, 1);
        EXPECT_TRUE(ran.err.starts_with(product + " installer: ")) << ran.err;
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
        EXPECT_EQ(line_count(ran.err), 1u) << ran.err;
        // Untouched: no new version, no work left behind, the same entries, still running.
        EXPECT_EQ(program_folder(), folder_before);
        EXPECT_EQ(file_bytes(menu_file()), menu_before);
        EXPECT_EQ(run({current_program().string(), "--version"}, env()).out, product + " 0.2.3\n");
    }
}

TEST_P(InstallerRun, ArgumentsOtherThanItsOwnAreRefusedBeforeAnythingIsWritten) {
    const std::vector<std::vector<std::string>> refused{{"--bogus"},
                                                        {"/P", "/UPDATE"},
                                                        {"/P", "/UPDATE", "/R", "--no-start"},
                                                        {"/p", "/update", "/r"}};
    for (const auto& args : refused) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Ran ran = install(installer("0.2.3"), args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_NE(ran.err.find("unknown argument"), std::string::npos) << ran.err;
        EXPECT_EQ(line_count(ran.err), 1u) << ran.err;
        EXPECT_FALSE(fs::exists(data()));
    }
    const Ran help = install(installer("0.2.3"), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--no-start"), std::string::npos) << help.out;
    EXPECT_FALSE(fs::exists(data()));
}

// --- As published, and in awkward places -----------------------------------------------------

// Published as the release tool publishes it, with the publisher's signature block appended
// after the archive: it still installs, the block unread.
TEST_P(InstallerRun, APublishedInstallerWithItsSignatureBlockStillInstalls) {
    const fs::path key = temp_ / "minisign.key";
    const Ran keys =
        run({"minisign", "-G", "-W", "-p", (temp_ / "minisign.pub").string(), "-s", key.string()},
            inherited_environment());
    if (keys.status != 0) GTEST_SKIP() << "minisign is needed to publish: " << keys.err;
    using testing::make_certificate;
    const std::string publisher(config::installer_publisher);
    const auto root =
        make_certificate({"Installer Test Root", "Testers", true, std::nullopt, {}, 1});
    const auto issuing = make_certificate({std::string(config::installer_issuer_common_name),
                                           std::string(config::installer_issuer_organisation),
                                           true,
                                           std::nullopt,
                                           {},
                                           2},
                                          &root);
    const auto signer =
        make_certificate({publisher, publisher, false, "codeSigning", {}, 3}, &issuing);
    write_bytes(temp_ / "signer.pem", testing::certificate_pem(signer));
    write_bytes(temp_ / "signer.key", testing::key_pem(signer.key));
    write_bytes(temp_ / "chain.pem", testing::certificate_pem(issuing));
    const fs::path out = temp_ / "published";
    const Ran published =
        run({VT_RELEASE_TOOL, "--installer", installer("0.2.4").string(), "--secret-key",
             key.string(), "--version", "0.2.4", "--ring", "stable", "--out", out.string(),
             "--sign-cert", (temp_ / "signer.pem").string(), "--sign-key",
             (temp_ / "signer.key").string(), "--sign-chain", (temp_ / "chain.pem").string()},
            inherited_environment());
    ASSERT_EQ(published.status, 0) << published.err;
    fs::path file;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".run") file = entry.path();
    const std::string bytes = file_bytes(file).value_or("");
    const auto split = find_appended_signature(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(split) << "no publisher signature block in " << file;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(split->content.data()),
                               split->content.size()),
              file_bytes(installer("0.2.4")));

    const Ran ran = install(file);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(link_text(programs() / "current"), "0.2.4");
    EXPECT_EQ(file_bytes(programs() / "0.2.4/vellumtide-talk"), file_bytes(VT_PROGRAM_0_2_4));
}

// Home folders whose paths have blanks, quotes, a dollar, a backtick, a backslash or a
// percent sign: the menu entry's Exec line is quoted as the shell quotes its own entries, and
// GIO starts the program from it. (GLib looks for the program under the Exec path before it
// expands "%%", so it will not load an entry for a path with "%" at all; KDE and the
// Desktop Entry rules read it as written.)
TEST_P(InstallerRun, AnAwkwardHomeFolderStillGetsAMenuEntryThatStartsTheProgram) {
    struct Case {
        std::string name;
        bool launched_by_gio;
    };
    for (const auto& [name, launched_by_gio] :
         {Case{"Jo's \"home\" $HOME `x` back\\slash", true}, Case{"100% home", false}}) {
        SCOPED_TRACE(name);
        home_ = temp_ / name;
        fs::create_directories(home_);
        fs::remove_all(markers_);
        fs::create_directories(markers_);
        const Ran ran = install(installer("0.2.3"));
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(link_text(programs() / "current"), "0.2.3");
        const std::string entry = file_bytes(menu_file()).value_or("");
        EXPECT_NE(entry.find("\nExec=" + expected_exec() + "\n"), std::string::npos) << entry;
        if (!launched_by_gio) continue;

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(menu_file().c_str());
        ASSERT_NE(info, nullptr) << entry;
        GAppLaunchContext* context = g_app_launch_context_new();
        g_app_launch_context_setenv(context, "VT_FIXTURE_MARKERS", markers_.c_str());
        GError* error = nullptr;
        const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, context, &error);
        EXPECT_TRUE(launched) << (error != nullptr ? error->message : "");
        if (error != nullptr) g_error_free(error);
        g_object_unref(context);
        g_object_unref(info);
        const auto started = wait_for_file(marker("0.2.3"), 10s);
        ASSERT_TRUE(started) << "the menu entry did not start the program";
        EXPECT_NE(started->find("image=" + (programs() / "0.2.3/vellumtide-talk").string() + "\n"),
                  std::string::npos)
            << *started;
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, InstallerRun, ::testing::ValuesIn(shells()), shell_name);

// --- The script itself ------------------------------------------------------------------------

// No bashisms: what dash and a strict POSIX reading accept.
TEST(InstallerStub, IsPlainPosixShell) {
    const Ran version = run({"/bin/sh", "-c", "command -v shellcheck"}, inherited_environment());
    if (version.status != 0) GTEST_SKIP() << "shellcheck is not installed";
    const Ran checked =
        run({"/bin/sh", "-c", "shellcheck -s dash -S warning \"$1\"", "check", VT_INSTALLER_STUB},
            inherited_environment());
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// --- Where the running program is, as the Linux adapter tells it --------------------------------

// The probe, placed in and around an installed layout, says what the shell would decide: an
// installed copy only when it runs from its version's own folder under the data folder,
// however it was started; start at sign-in then goes through "current" under the data folder
// as it was named.
TEST(RunningProgram, OnlyACopyInItsVersionsFolderIsInstalledHoweverItWasStarted) {
    testing::TempFolder temp;
    const fs::path real_home = temp / "real-home";
    const fs::path linked_home = temp / "linked-home";  // a home folder that is a link
    const fs::path data = real_home / ".local/share" / identifier;
    const fs::path programs = data / "program";
    const fs::path build = temp / "build/src";
    fs::create_directories(programs / "0.2.2");
    fs::create_directories(build);
    fs::create_directory_symlink(real_home, linked_home);
    fs::create_directory_symlink("0.2.2", programs / "current");
    const auto place = [](const fs::path& at) {
        fs::copy_file(VT_RUNNING_PROGRAM_PROBE, at, fs::copy_options::overwrite_existing);
        fs::permissions(at, fs::perms::owner_all);
    };
    place(programs / "0.2.2/vellumtide-talk");
    place(build / "vellumtide-talk");
    const std::string current = (data / "program/current/vellumtide-talk").string();

    struct Case {
        std::string name;
        fs::path started;
        fs::path data_folder;
        std::string answer;
        std::function<void()> after_start = [] {};
    };
    const fs::path linked_data = linked_home / ".local/share" / identifier;
    const std::vector<Case> cases{
        {"from its version's folder", programs / "0.2.2/vellumtide-talk", data,
         "installed " + current},
        {"through the current link", programs / "current/vellumtide-talk", data,
         "installed " + current},
        {"through a home folder that is a link", linked_data / "program/0.2.2/vellumtide-talk",
         linked_data, "installed " + (linked_data / "program/current/vellumtide-talk").string()},
        {"from a build tree", build / "vellumtide-talk", data,
         "not-installed " + (build / "vellumtide-talk").string()},
        {"replaced by another file since it started", programs / "0.2.2/vellumtide-talk", data,
         "unknown: the program's file is no longer at " +
             (programs / "0.2.2/vellumtide-talk").string(),
         [&] {
             place(programs / "0.2.2/new");
             fs::rename(programs / "0.2.2/new", programs / "0.2.2/vellumtide-talk");
         }},
        {"with no data folder", build / "vellumtide-talk", temp / "none",
         "unknown: the data folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child probe({c.started.string(), c.data_folder.string(), "0.2.2"}, inherited_environment());
        // Once it is running, the world may change under it.
        c.after_start();
        probe.write_input("\n");
        const Ran ran = probe.finish(20s);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_TRUE(ran.out.starts_with(c.answer)) << ran.out;
    }
    // A version folder that is a link to a build tree is not an installed version.
    fs::remove(programs / "0.2.2/vellumtide-talk");
    fs::remove(programs / "0.2.2");
    fs::create_directory_symlink(build, programs / "0.2.2");
    Child probe({(programs / "0.2.2/vellumtide-talk").string(), data.string(), "0.2.2"},
                inherited_environment());
    probe.write_input("\n");
    const Ran ran = probe.finish(20s);
    EXPECT_EQ(ran.out, "not-installed " + (build / "vellumtide-talk").string() + "\n");
}

}  // namespace
}  // namespace vt
