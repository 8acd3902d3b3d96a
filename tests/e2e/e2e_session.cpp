/*
 * Builds the sealed world that each end-to-end test runs in. A global test environment moves the
 * test program into private network and mount namespaces before any test runs, and it records any
 * failure for sessions to check. E2eSession then makes a temporary home, a virtual X server, a
 * private session bus with a test tray watcher and a bus client, and an X connection. Later calls
 * start the demo server, which may sit in a network of its own behind a proxy, and the shell and
 * helpers as ChildProcess children with a scrubbed environment and one log file each. Tests drive
 * the shell through the server's action queue, read results from its log (cached in entries_ and
 * next_), inspect the tray over the bus, and wait by polling with eventually.
 */
#include "e2e_session.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/settings.hpp"

// The environment of this process, which child_environment uses as the base for every child.
extern char** environ;

namespace vt::e2e {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// --- the private network --------------------------------------------------------------

namespace {

// Both start out as failures, so a program that never ran PrivateNetwork::SetUp reports itself as
// not isolated. SetUp clears them or replaces them with the real reason.
std::optional<std::string> isolation_failure = std::string("the network was never isolated");
std::optional<std::string> mounts_failure = std::string("the mounts were never isolated");

// Mounts made afterwards are the program's alone (and its children's), and end with it.
Status isolate_mounts_now() {
    // Needs CAP_SYS_ADMIN, and the error text carries errno.
    if (::unshare(CLONE_NEWNS) != 0)
        return fail(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
    // MS_REC | MS_PRIVATE on / stops mounts made from now on from propagating to the host, and
    // host mounts from propagating in.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(std::string("making / private: ") + std::strerror(errno));
    return ok();
}

Status isolate_network_now() {
    // A new network namespace has only a loopback interface, and it starts down; until it is
    // raised, nothing can connect to 127.0.0.1.
    if (::unshare(CLONE_NEWNET) != 0)
        return fail(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    ifreq request{};
    // The zero-initialized request keeps the copied name terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that adding IFF_UP keeps the others. If the read fails,
    // up is false and the && skips the write.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    if (!up) return fail("cannot bring up lo in the private network namespace");
    return ok();
}

class PrivateNetwork : public ::testing::Environment {
public:
    // Runs once before any test. The network result reaches isolation_failure through
    // isolate_network, and the mount result is stored here, so each test can check both instead of
    // the whole program stopping.
    void SetUp() override {
        (void)isolate_network();
        auto isolated = isolate_mounts_now();
        mounts_failure.reset();
        if (!isolated) mounts_failure = isolated.error();
    }
};

}  // namespace

// Clears the recorded failure on success and stores the error text otherwise. The same Status also
// goes back to the caller.
Status isolate_network() {
    auto isolated = isolate_network_now();
    isolation_failure.reset();
    if (!isolated) isolation_failure = isolated.error();
    return isolated;
}

void register_private_network() {
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);
}

const std::optional<std::string>& network_isolation_failure() {
    return isolation_failure;
}

const std::optional<std::string>& mount_isolation_failure() {
    return mounts_failure;
}

// --- processes ---------------------------------------------------------------------------

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    // Copies this environment without the variables that would point a child at the user's home,
    // XDG folders, display, session bus or proxy, then appends extra. Because the user's entries
    // are dropped rather than left alongside, an extra HOME=... replaces the user's HOME instead
    // of competing with it. Any XDG_ variable is dropped, not only the ones the session sets
    // again.
    std::vector<std::string> env;
    for (char** item = environ; *item != nullptr; ++item) {
        std::string_view entry = *item;
        bool private_to_user = false;
        for (std::string_view prefix :
             {"HOME=", "XDG_", "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="})
            private_to_user = private_to_user || entry.starts_with(prefix);
        // The machine's proxy is no way out of the test's network; a session names its own.
        for (std::string_view prefix : {"http_proxy=", "https_proxy=", "no_proxy=", "all_proxy=",
                                        "HTTP_PROXY=", "HTTPS_PROXY=", "NO_PROXY=", "ALL_PROXY="})
            private_to_user = private_to_user || entry.starts_with(prefix);
        if (!private_to_user) env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

ChildProcess::ChildProcess(std::vector<std::string> args, const std::vector<std::string>& env,
                           const fs::path& output) {
    // Standard input reads /dev/null, and standard output appends to output, created with mode
    // 0600. Standard error is then duplicated from it, so both streams land in one log in the
    // order they were written.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 puts the child in a new process group whose id equals its pid. stop() relies on this
    // to signal the child and everything it starts as -pid_.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    // argv and envp point into the buffers of these strings, so environment (a copy, because env
    // is const) and args must stay alive across posix_spawn.
    std::vector<std::string> environment = env;
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number instead of setting errno. args.at(0) throws if args is
    // empty, and the path is used as given, with no PATH lookup.
    int spawned =
        posix_spawn(&pid_, args.at(0).c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // pid_ is reset so that started() and stop() treat the child as never started, and error_
        // keeps the reason.
        pid_ = -1;
        error_ = args[0] + " could not be started: " + std::strerror(spawned);
    }
}

ChildProcess::~ChildProcess() {
    stop();
}

// Polls every 50 ms until limit for the child's end and caches the status in status_, so later
// calls return at once. A normal exit gives its exit code, and death by a signal gives 128 plus
// the signal number: SIGTERM (15) gives 143. Returns nullopt when the child was never started or
// is still running at the deadline.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
    if (!started()) return std::nullopt;
    auto deadline = SteadyClock::now() + limit;
    while (!status_) {
        // WNOWAIT leaves the ended process unreaped: its id keeps naming our process
        // group until stop() has ended whatever else is left in it.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
            break;
        }
        if (SteadyClock::now() >= deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    return status_;
}

bool ChildProcess::signal(int number) {
    // Signals only the leader, not its group. Once reaped_ is set nothing is sent, because pid_
    // may by then name some other process.
    return started() && !reaped_ && ::kill(pid_, number) == 0;
}

// Ends the whole process group. It sends SIGTERM with up to 10 s to exit and SIGKILL if the leader
// still runs, then SIGKILL again for any children left, and reaps the leader last. If wait_exit
// has already seen the exit, the gentle step is skipped. Calls after the first do nothing.
void ChildProcess::stop() {
    if (!started() || reaped_) return;
    if (!status_) {
        ::kill(-pid_, SIGTERM);
        if (!wait_exit(10s)) ::kill(-pid_, SIGKILL);
    }
    // The leader is ended but not reaped yet, so the group id is still ours.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A status already cached by wait_exit is kept. Otherwise the waitpid status is mapped the
    // same way, with 128 plus the signal for a killed process.
    if (!status_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    reaped_ = true;
}

// --- waiting ---------------------------------------------------------------------------

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds period) {
    // Checks done at once and then once per period until it holds or limit runs out, and returns
    // whether it held. The last pause is cut to the deadline, so with a 1 s limit and a 300 ms
    // period the checks fall near 0, 300, 600, 900 and 1000 ms.
    auto deadline = SteadyClock::now() + limit;
    while (true) {
        if (done()) return true;
        auto now = SteadyClock::now();
        if (now >= deadline) return false;
        auto until = std::min(now + period, deadline);
        testing::wait_until([&] { return SteadyClock::now() >= until; }, period + 100ms);
    }
}

// --- the session ---------------------------------------------------------------------------

namespace {

// Object paths and interfaces of the tray item and its menu, used by the tray queries below.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

// The end of a log, without the lines of the test's own polling (the log reads and the
// pages' empty long polls), which would otherwise fill it.
std::string file_tail(const fs::path& path, std::size_t limit = 6000) {
    // A missing or unreadable file gives "(nothing)". Only lines that match the two polling lines
    // exactly are dropped.
    auto bytes = testing::file_bytes(path);
    if (!bytes) return "(nothing)";
    std::string kept;
    std::istringstream lines(*bytes);
    for (std::string line; std::getline(lines, line);) {
        if (line == "[demo] GET /api/log 200" || line == "[demo] GET /api/actions/next 204")
            continue;
        kept += line;
        kept += '\n';
    }
    // Cuts from the front so the newest lines survive: with 8000 characters kept and a limit of
    // 6000, the last 6000 are returned after "...".
    if (kept.size() > limit) return "..." + kept.substr(kept.size() - limit);
    return kept;
}

}  // namespace

// Each step stops at the first failure and leaves its reason in error_, which E2eTest::SetUp
// asserts is empty. The order matters: the X connection needs Xvfb's display, and the watcher and
// bus client need the bus address.
E2eSession::E2eSession(SessionOptions options) {
    // Nothing is started when the program did not get its private network.
    if (const auto& why = network_isolation_failure(); why) {
        error_ = "no private network: " + *why;
        return;
    }
    if (options.behind_proxy) {
        // With behind_proxy the demo server runs in a namespace of its own, so the shell can reach
        // it only through the proxy.
        server_network_ = std::make_unique<testing::NetworkNamespace>();
        if (!server_network_->error().empty()) {
            error_ = "the demo server's network: " + server_network_->error();
            return;
        }
        // Listening in this network, where the shell runs, and connecting out from the
        // server's: its threads are made inside that network.
        testing::ConnectProxyOptions proxy_options;
        // The listening socket is made before run_inside, so it belongs to the session's network,
        // where the shell connects.
        proxy_options.listening_fd = testing::loopback_listener();
        server_network_->run_inside(
            [&] { proxy_ = std::make_unique<testing::ConnectProxy>(proxy_options); });
        if (!proxy_ || !proxy_->error().empty()) {
            error_ = proxy_ ? proxy_->error() : "the proxy could not be made";
            return;
        }
        // child_environment strips proxy variables from the inherited environment, and these put
        // the session's proxy back for every program started through launch_program.
        extra_environment_.push_back("http_proxy=" + proxy_->url());
        extra_environment_.push_back("https_proxy=" + proxy_->url());
    }
    if (home_.path().empty()) {
        error_ = "no temporary folder";
        return;
    }
    // These are the folders the XDG variables in launch_program point at. The runtime folder is
    // then limited to its owner.
    for (const char* folder : {"config", "data", "cache", "runtime"})
        fs::create_directories(home() / folder);
    fs::permissions(home() / "runtime", fs::perms::owner_all);

    // A 1600 by 1000 screen at 24-bit depth.
    xvfb_ = std::make_unique<testing::XvfbServer>("1600x1000x24");
    if (!xvfb_->error().empty()) {
        error_ = "Xvfb: " + xvfb_->error();
        return;
    }
    display_ = xvfb_->display();

    bus_ = std::make_unique<testing::PrivateBus>();
    if (!bus_->error().empty()) {
        error_ = "dbus-daemon: " + bus_->error();
        return;
    }
    watcher_ = std::make_unique<testing::TestWatcher>(bus_->address());
    if (!watcher_->ready()) {
        error_ = "the test StatusNotifierWatcher did not get its name";
        return;
    }
    bus_client_ = std::make_unique<testing::BusClient>(bus_->address());
    if (bus_client_->connection() == nullptr) {
        error_ = "bus client: " + bus_client_->error();
        return;
    }
    x_ = std::make_unique<XDisplay>(display_);
    if (!x_->connected()) {
        error_ = "cannot open the X display " + display_;
        return;
    }
}

E2eSession::~E2eSession() {
    // The shell and server are stopped first, while the bus and display they use still exist. The
    // clients come next, and the bus and Xvfb go last.
    shell_.reset();
    server_.reset();
    client_.reset();
    window_manager_.reset();
    x_.reset();
    bus_client_.reset();
    notifications_.reset();
    watcher_.reset();
    bus_.reset();
    xvfb_.reset();
}

namespace {

// posix_spawn takes a path, not a name to look up.
std::optional<fs::path> find_program(const std::string& name) {
    // Splits PATH at ':', skips empty entries and returns the first folder holding an executable
    // with that name. An unset PATH falls back to the fixed list.
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        auto end = folders.find(':');
        auto folder = folders.substr(0, end);
        folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
        if (folder.empty()) continue;
        fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

Status E2eSession::start_window_manager() {
    auto openbox = find_program("openbox");
    if (!openbox) return fail("openbox is not installed");
    window_manager_ = launch_program(openbox->string(), {"--sm-disable"}, "openbox.log");
    if (!window_manager_->started()) return fail(window_manager_->error());
    // The wait ends when the X server reports a window manager, or early when openbox exits. The
    // exit case is then reported with its log.
    bool running = eventually(
        [&] { return x_->window_manager_running() || !window_manager_->running(); }, step_limit);
    if (!running || !window_manager_->running())
        return fail("openbox did not start: " + file_tail(home() / "openbox.log"));
    return ok();
}

Status E2eSession::start_notifications(std::vector<std::string> capabilities) {
    // The previous service is destroyed first, so a failure leaves no service in place and
    // notifications() returns nothing.
    notifications_.reset();
    auto service = std::make_unique<NotificationService>(bus_->address(), std::move(capabilities));
    if (!service->error().empty()) return fail(service->error());
    notifications_ = std::move(service);
    return ok();
}

void E2eSession::stop_notifications() {
    notifications_.reset();
}

std::vector<ShownNotification> E2eSession::notifications() const {
    if (!notifications_) return {};
    return notifications_->shown();
}

bool E2eSession::click_notification(std::uint32_t id) {
    if (!notifications_) return false;
    notifications_->click(id);
    return true;
}

fs::path E2eSession::settings_folder() const {
    return config_home() / std::string(config::identifier);
}

Status E2eSession::write_setting(const std::string& file_name, const std::string& bytes) {
    std::error_code error;
    fs::create_directories(settings_folder(), error);
    if (error) return fail("cannot make " + settings_folder().string() + ": " + error.message());
    // The file is replaced as a whole. It is closed before the check, so a write that fails only
    // when flushing also counts as a failure.
    std::ofstream file(settings_folder() / file_name, std::ios::binary | std::ios::trunc);
    file << bytes;
    file.close();
    if (!file) return fail("cannot write " + (settings_folder() / file_name).string());
    return ok();
}

Result<std::unique_ptr<ChildProcess>> E2eSession::spawn_server(
    int port, const std::string& output_name, const fs::path& updates,
    const std::vector<std::string>& more) {
    auto output = home() / output_name;
    std::error_code ignored;
    // A server started again keeps the last one's output for a failure report.
    fs::rename(output, fs::path(output).replace_extension("earlier.log"), ignored);
    // Always on loopback with the session's certificate and key, and with the test-control
    // interface on, which run_action and open_updates use.
    std::vector<std::string> args{VT_DEMO_SERVER,
                                  "--port",
                                  std::to_string(port),
                                  "--cert",
                                  certificate_.cert.string(),
                                  "--key",
                                  certificate_.key.string(),
                                  "--bind",
                                  "127.0.0.1",
                                  "--test-control"};
    // An update channel comes with the revocation lists of the development publisher chain
    // its signed releases carry.
    if (!updates.empty())
        args.insert(args.end(), {"--updates", updates.string(), "--hold-updates", "--pki",
                                 (fs::path(VT_E2E_PKI_DIR) / "crl").string()});
    args.insert(args.end(), more.begin(), more.end());
    std::unique_ptr<ChildProcess> server;
    auto spawn = [&] {
        server = std::make_unique<ChildProcess>(std::move(args), child_environment({}), output);
    };
    if (!server_network_) {
        spawn();
    } else if (!server_network_->run_inside(spawn)) {
        return fail("cannot enter the demo server's network");
    }
    if (!server->started()) return fail(server->error());
    // The server is ready once its log contains "listening on ". If it exits before that, the wait
    // ends early and the failure comes with the tail of its log.
    bool listening = eventually(
        [&] {
            auto text = testing::file_bytes(output);
            return (text && text->find("listening on ") != std::string::npos) || !server->running();
        },
        step_limit);
    if (!listening || !server->running())
        return fail("the demo server did not start: " + file_tail(output));
    return server;
}

std::optional<int> E2eSession::proxy_port() const {
    if (!proxy_) return std::nullopt;
    return proxy_->port();
}

Status E2eSession::start_server(const fs::path& updates, const std::vector<std::string>& more) {
    // The old server is stopped first so the new one can take web_port.
    server_.reset();
    auto server = spawn_server(web_port, "server.log", updates, more);
    if (!server) return fail(server.error());
    server_ = std::move(*server);
    // A new server keeps a new log, numbered from 0 again.
    client_ = std::make_unique<DemoClient>(web_port, proxy_port());
    entries_.clear();
    next_ = 0;
    return ok();
}

void E2eSession::kill_server() {
    if (!server_) return;
    // SIGKILL goes to the leader only. The reset below then stops and reaps whatever is left in
    // its group.
    server_->signal(SIGKILL);
    server_->wait_exit(step_limit);
    server_.reset();
}

std::string E2eSession::server_output() const {
    return testing::file_bytes(home() / "server.log").value_or("");
}

Result<E2eSession::OtherServer> E2eSession::start_other_server(int port) {
    // Another server keeps its own log file and client, and the session's cached log stays tied to
    // the main server.
    auto server = spawn_server(port, "server-" + std::to_string(port) + ".log");
    if (!server) return fail(server.error());
    OtherServer other;
    other.process = std::move(*server);
    other.client = std::make_unique<DemoClient>(port, proxy_port());
    return other;
}

void E2eSession::stop_server() {
    server_.reset();
}

std::unique_ptr<ChildProcess> E2eSession::launch(std::vector<std::string> args) {
    // Each launch gets the next numbered log: shell-1.log, shell-2.log, and so on. The counter is
    // shared with start_shell_under and start_shell_from.
    return launch_program(VT_SHELL_EXECUTABLE, std::move(args),
                          "shell-" + std::to_string(++launches_) + ".log");
}

std::unique_ptr<ChildProcess> E2eSession::launch_program(const std::string& executable,
                                                         std::vector<std::string> args,
                                                         const std::string& output_name) {
    // The executable path becomes argv[0].
    args.insert(args.begin(), executable);
    auto output = home() / output_name;
    std::vector<std::string> extra{
        "HOME=" + home().string(),
        "XDG_CONFIG_HOME=" + (home() / "config").string(),
        "XDG_DATA_HOME=" + (home() / "data").string(),
        "XDG_CACHE_HOME=" + (home() / "cache").string(),
        "XDG_RUNTIME_DIR=" + (home() / "runtime").string(),
        "DISPLAY=" + display_,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        // No GPU here: WebKit draws in software.
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "LIBGL_ALWAYS_SOFTWARE=1",
    };
    // The system bus and proxy variables follow the fixed ones, so a program sees only those set
    // on the session by the time it is launched.
    extra.insert(extra.end(), system_bus_environment_.begin(), system_bus_environment_.end());
    extra.insert(extra.end(), extra_environment_.begin(), extra_environment_.end());
    return std::make_unique<ChildProcess>(std::move(args), child_environment(extra), output);
}

// Only programs launched after this call get DBUS_SYSTEM_BUS_ADDRESS, and XDG_SESSION_ID when
// session_id is not empty. A second call replaces both the bus and the variables.
Status E2eSession::start_system_bus(const std::string& session_id) {
    auto bus = std::make_unique<testing::PrivateBus>();
    if (!bus->error().empty()) return fail(bus->error());
    system_bus_environment_ = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()};
    if (!session_id.empty()) system_bus_environment_.push_back("XDG_SESSION_ID=" + session_id);
    system_bus_ = std::move(bus);
    return ok();
}

std::string E2eSession::system_bus_address() const {
    return system_bus_ ? system_bus_->address() : std::string();
}

ChildProcess& E2eSession::start_shell(std::vector<std::string> args) {
    shell_ = launch(std::move(args));
    return *shell_;
}

ChildProcess& E2eSession::start_shell_under(std::vector<std::string> wrapper,
                                            std::vector<std::string> args) {
    // wrapper[0] is the program that runs, followed by the rest of wrapper, then the shell's path,
    // then args: a wrapper {"w", "-x"} with args {"--y"} runs w -x, the shell, --y.
    const std::string program = wrapper.at(0);
    wrapper.erase(wrapper.begin());
    wrapper.push_back(VT_SHELL_EXECUTABLE);
    wrapper.insert(wrapper.end(), args.begin(), args.end());
    shell_ = launch_program(program, std::move(wrapper),
                            "shell-" + std::to_string(++launches_) + ".log");
    return *shell_;
}

ChildProcess& E2eSession::start_shell_from(const std::filesystem::path& executable,
                                           std::vector<std::string> args) {
    shell_ = launch_program(executable.string(), std::move(args),
                            "shell-" + std::to_string(++launches_) + ".log");
    return *shell_;
}

// Exactly one window must carry the product title. None, or several, keep the polling going until
// limit, and then nullopt comes back.
std::optional<XWindowId> E2eSession::main_window(std::chrono::milliseconds limit) {
    std::optional<XWindowId> found;
    eventually(
        [&] {
            auto windows = x_->windows_titled(std::string(product_name));
            if (windows.size() == 1) found = windows.front();
            return found.has_value();
        },
        limit);
    return found;
}

Status E2eSession::restart_watcher() {
    watcher_.reset();
    watcher_ = std::make_unique<testing::TestWatcher>(bus_->address());
    if (!watcher_->ready()) return fail("the new StatusNotifierWatcher did not get its name");
    return ok();
}

std::optional<std::string> E2eSession::tray_item(std::chrono::milliseconds limit) {
    // Takes the item registered most recently, so after a re-registration the newest service is
    // used.
    if (!eventually([&] { return !watcher_->registered.empty(); }, limit)) return std::nullopt;
    return watcher_->registered.back().service;
}

std::optional<std::string> E2eSession::tray_tooltip_title() {
    auto item = tray_item();
    if (!item) return std::nullopt;
    auto tooltip = bus_client_->property(*item, item_path, item_interface, "ToolTip");
    // The property must have the signature (sa(iiay)ss) before it is unpacked. The title is the
    // first string after the array, and &s borrows it from the variant, so it is copied while
    // tooltip is still alive.
    if (!tooltip || !g_variant_is_of_type(tooltip.get(), testing::variant_type("(sa(iiay)ss)")))
        return std::nullopt;
    const gchar* title = nullptr;
    g_variant_get(tooltip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    return std::string(title);
}

std::optional<MenuItem> E2eSession::menu_item(const std::function<bool(const MenuItem&)>& matches,
                                              std::chrono::milliseconds limit) {
    std::optional<MenuItem> found;
    // The whole menu is fetched again on every poll, so an entry that appears later is still
    // found.
    eventually(
        [&] {
            for (const auto& item : tray_menu())
                if (matches(item)) {
                    found = item;
                    break;
                }
            return found.has_value();
        },
        limit);
    return found;
}

std::optional<std::int32_t> E2eSession::quit_item(std::chrono::milliseconds limit) {
    const auto quit = menu_item(
        [](const MenuItem& item) { return item.label == "_Quit Vellumtide Talk"; }, limit);
    return quit ? std::optional(quit->id) : std::nullopt;
}

std::vector<MenuItem> E2eSession::tray_menu() {
    auto item = tray_item();
    if (!item) return {};
    // Asks for the layout from the root id 0 with depth -1, the whole tree, and an empty property
    // list, which requests every property.
    auto reply = bus_client_->call(*item, menu_path, menu_interface, "GetLayout",
                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply.value) return {};
    return testing::read_menu_layout(reply.value.get()).items;
}

testing::BusClient::Reply E2eSession::click_menu_item(std::int32_t id) {
    auto item = tray_item();
    if (!item) return {nullptr, "no tray item", true};
    // Sends a "clicked" event with an int32 0 payload and a timestamp of 0. The reply goes back
    // unchecked for the caller to judge.
    return bus_client_->call(*item, menu_path, menu_interface, "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U));
}

// Asks the server for entries from next_ on and appends only those with index >= next_, so an
// entry that is sent again is not stored twice, and next_ never moves backwards. An entry without
// an index counts as 0. Returns false when there is no client or the request fails, and leaves the
// cache as it was.
bool E2eSession::refresh_log() {
    if (!client_) return false;
    auto page = client_->log(next_);
    if (!page) return false;
    for (auto& entry : page->entries) {
        auto index = entry.value("index", std::uint64_t{0});
        if (index >= next_) entries_.push_back(std::move(entry));
    }
    next_ = std::max(next_, page->next);
    return true;
}

std::uint64_t E2eSession::log_end() {
    // A failed refresh is ignored, and the cached end comes back.
    refresh_log();
    return next_;
}

std::optional<nlohmann::json> E2eSession::wait_for_entry(
    const std::function<bool(const nlohmann::json&)>& match, std::uint64_t from,
    std::chrono::milliseconds limit) {
    std::optional<nlohmann::json> found;
    // Every 200 ms the cache is refreshed and scanned from the start, and the oldest match with
    // index >= from is returned.
    eventually(
        [&] {
            refresh_log();
            for (const auto& entry : entries_) {
                if (entry.value("index", std::uint64_t{0}) >= from && match(entry)) {
                    found = entry;
                    return true;
                }
            }
            return false;
        },
        limit, 200ms);
    return found;
}

std::optional<nlohmann::json> E2eSession::wait_for_main_load(std::uint64_t from,
                                                             std::chrono::milliseconds limit) {
    return wait_for_entry(
        [](const nlohmann::json& entry) {
            return entry.value("kind", "") == "load" && entry.value("window", "") == "main";
        },
        from, limit);
}

Result<nlohmann::json> E2eSession::run_action(const nlohmann::json& action,
                                              std::chrono::milliseconds limit) {
    if (!client_) return fail("no demo server");
    // The log end is taken before posting, so only reports written after this action was queued
    // can match. The match is made on the id that the server assigned.
    auto from = log_end();
    auto id = client_->post_action(action);
    if (!id) return fail(id.error());
    auto report = wait_for_entry(
        [&](const nlohmann::json& entry) {
            if (entry.value("kind", "") != "action") return false;
            const auto& detail = entry["detail"];
            return detail.is_object() && detail.contains("id") && detail["id"] == *id;
        },
        from, limit);
    if (!report) return fail("the page never reported action " + std::to_string(*id));
    return *report;
}

std::string E2eSession::output_tail() const {
    std::vector<fs::path> logs;
    std::error_code error;
    // Logs come in name order, each under a header line. An unreadable home gives an empty report
    // instead of a throw.
    for (const auto& item : fs::directory_iterator(home(), error))
        if (item.path().extension() == ".log") logs.push_back(item.path());
    std::sort(logs.begin(), logs.end());
    std::string out;
    for (const auto& log : logs)
        out += "--- " + log.filename().string() + "\n" + file_tail(log) + "\n";
    return out;
}

void E2eTest::SetUp() {
    VT_REQUIRE_PRIVATE_NETWORK();
    session_ = std::make_unique<E2eSession>();
    // A session that failed to build fails the test here, so test bodies can use session_ without
    // checking it.
    ASSERT_EQ(session_->error(), "");
}

void E2eTest::TearDown() {
    // The tails of the logs are printed only when the test failed, and before the session's
    // children are stopped.
    if (session_ && HasFailure()) std::fprintf(stderr, "%s", session_->output_tail().c_str());
    session_.reset();
}

}  // namespace vt::e2e
