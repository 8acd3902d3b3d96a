// End-to-end support: the real vellumtide-talk program in a world of the test's own.
// The test program first moves into a private network namespace (only loopback, brought
// up here), so the shell's fixed web origin https://localhost:47443 collides with nothing
// and nothing leaves the machine. Each session then starts an X server (Xvfb), a private
// session bus with a StatusNotifierWatcher, optionally a window manager, a notification
// service and the demo server (presenting the certificate the e2e build made and built into
// the program), and the program with its home folders under a temporary folder.
// Everything is stopped when the session ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "demo_client.hpp"
#include "notification_service.hpp"
#include "support/connect_proxy.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/dbusmenu_reader.hpp"
#include "support/network_namespace.hpp"
#include "support/temp_folder.hpp"
#include "support/test_watcher.hpp"
#include "support/xvfb_server.hpp"
#include "x_display.hpp"

namespace vt::e2e {

using namespace std::chrono_literals;

inline constexpr int web_port = VT_E2E_PORT;
inline const std::string web_origin = "https://localhost:" + std::to_string(web_port);
inline const std::string app_url = web_origin + "/app";
inline constexpr std::string_view product_name = "Vellumtide Talk";

// Generous: two cores shared by a WebKit UI process, its web and network processes, an X
// server and the test.
inline constexpr std::chrono::seconds start_limit{90};
inline constexpr std::chrono::seconds step_limit{45};

// --- the private network --------------------------------------------------------------

// Moves the calling thread (and every process it starts) into a new network namespace
// with loopback up. Call before any thread is started.
Status isolate_network();

// A gtest environment that isolates the program once, before any test; sessions refuse to
// start when that failed. It also gives the program a mount namespace of its own, so that a
// test may mount a small file system (a full disk) that nobody else sees and that goes with
// the program.
void register_private_network();
const std::optional<std::string>& network_isolation_failure();
// Why the program has no mount namespace of its own; empty when it has one.
const std::optional<std::string>& mount_isolation_failure();

#define VT_REQUIRE_PRIVATE_NETWORK()                                                \
    do {                                                                            \
        if (const auto& why = ::vt::e2e::network_isolation_failure(); why)          \
            GTEST_SKIP() << "cannot isolate the test in its own network: " << *why; \
    } while (false)

// --- processes ---------------------------------------------------------------------------

// A program the test starts, in a process group of its own so that the helper processes
// it starts (WebKit's web and network processes) end with it. Output goes to a file.
class ChildProcess {
public:
    ChildProcess(std::vector<std::string> args, const std::vector<std::string>& env,
                 const std::filesystem::path& output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    // The exit status (128 + signal when killed) once the process ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool running() { return started() && !wait_exit(0ms); }
    // Sends `signal` to the program alone (not its group), as `kill` from a shell would.
    bool signal(int number);
    // Ends the process group: SIGTERM, then SIGKILL for whatever is left after a while.
    void stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> status_;
    std::string error_;
};

// The environment the test's children run with: the user's, minus everything that would
// reach the user's desktop, session or files.
std::vector<std::string> child_environment(const std::vector<std::string>& extra);

// --- waiting ---------------------------------------------------------------------------

// Checks `done` every `period` until it holds or `limit` passes, running the test's GLib
// main context meanwhile (the test's bus objects answer there).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds period = 100ms);

// --- the certificate -----------------------------------------------------------------------

// The server certificate the e2e build made for localhost and 127.0.0.1 and built into the
// program, and its key, for the demo server.
struct Certificate {
    std::filesystem::path cert = VT_E2E_CERTIFICATE;
    std::filesystem::path key = VT_E2E_CERTIFICATE_KEY;
};

// --- the tray host ----------------------------------------------------------------------

using testing::MenuItem;

// --- the session ---------------------------------------------------------------------------

struct SessionOptions {
    // The demo servers run in a network of their own, whose only way in is an HTTP proxy
    // of the test's (proxy()), named to the programs the session launches in http_proxy
    // and https_proxy as a workplace would. The test reaches the servers through it too.
    bool behind_proxy = false;
};

class E2eSession {
public:
    explicit E2eSession(SessionOptions options = {});
    ~E2eSession();
    E2eSession(const E2eSession&) = delete;
    E2eSession& operator=(const E2eSession&) = delete;

    // Empty when the X server, the bus and the watcher are ready.
    const std::string& error() const { return error_; }

    // A window manager (openbox) on the session's X server, so that windows are framed,
    // activated and focused as on a desktop; waits until it runs. Start it before the shell.
    Status start_window_manager();
    // org.freedesktop.Notifications on the session's bus, recording what the shell shows.
    // Start it before the shell. `capabilities` is what it answers GetCapabilities.
    Status start_notifications(std::vector<std::string> capabilities = {"actions", "body"});
    // The service leaves the bus, as when its process dies: its name goes with its
    // connection. What it recorded goes with it.
    void stop_notifications();
    // Empty until start_notifications() succeeded.
    std::vector<ShownNotification> notifications() const;
    // The user clicks a notification the service showed; false without the service.
    bool click_notification(std::uint32_t id);

    // A private bus that shells started afterwards take for the system bus
    // (DBUS_SYSTEM_BUS_ADDRESS), with their logind session id set to `session_id` (none
    // when empty, as for a program a systemd user scope started).
    Status start_system_bus(const std::string& session_id);
    // Empty until start_system_bus() succeeded.
    std::string system_bus_address() const;

    // More environment for the programs started afterwards ("XDG_SESSION_TYPE=wayland").
    void add_environment(std::string assignment) {
        extra_environment_.push_back(std::move(assignment));
    }
    // The session bus the programs are given.
    std::string bus_address() const { return bus_ ? bus_->address() : std::string(); }

    // Writes a file of the shell's settings folder ($XDG_CONFIG_HOME/<identifier>/), as the
    // user's earlier runs would have left it.
    Status write_setting(const std::string& file_name, const std::string& bytes);
    std::filesystem::path settings_folder() const;

    // The demo server on the web origin's port, with test control; waits until it listens.
    // With `updates`, it is also the update host and serves the releases in that folder,
    // holding the shell's requests until server().open_updates(); `more` are further
    // options ("--stall-installers"). Started again after stop_server() or kill_server(), it
    // is a new server with an empty log, which the session reads from its start.
    Status start_server(const std::filesystem::path& updates = {},
                        const std::vector<std::string>& more = {});
    // Another demo server on `port` of the same host: an origin the shell must not enter.
    struct OtherServer {
        std::unique_ptr<ChildProcess> process;
        std::unique_ptr<DemoClient> client;
    };
    Result<OtherServer> start_other_server(int port);
    void stop_server();
    // The server dies at once (SIGKILL): connections drop mid-answer.
    void kill_server();
    DemoClient& server() { return *client_; }
    // What the server wrote to its standard error (its request lines), for waiting on one.
    std::string server_output() const;

    // Starts vellumtide-talk with `args`. The first one started is the session's shell();
    // later ones are further launches the caller owns.
    ChildProcess& start_shell(std::vector<std::string> args = {});
    // The same from another copy of the program (an installed one).
    ChildProcess& start_shell_from(const std::filesystem::path& executable,
                                   std::vector<std::string> args = {});
    // The shell run by another program (`wrapper` then the shell and `args`): strace, say.
    ChildProcess& start_shell_under(std::vector<std::string> wrapper,
                                    std::vector<std::string> args = {});
    std::unique_ptr<ChildProcess> launch(std::vector<std::string> args);
    // Any other program, with the same environment as the shell.
    std::unique_ptr<ChildProcess> launch_program(const std::string& executable,
                                                 std::vector<std::string> args,
                                                 const std::string& output_name);
    ChildProcess& shell() { return *shell_; }
    // The proxy of a session behind one, else null.
    testing::ConnectProxy* proxy() { return proxy_.get(); }
    // The session's shell, none before start_shell().
    ChildProcess* shell_process() { return shell_.get(); }

    XDisplay& x() { return *x_; }
    // The main window, once it exists within `limit`.
    std::optional<XWindowId> main_window(std::chrono::milliseconds limit = start_limit);

    // The tray item's bus name once it registered with the watcher within `limit`.
    std::optional<std::string> tray_item(std::chrono::milliseconds limit = start_limit);
    // The panel's watcher leaves the bus and a new one takes its place, as when the panel
    // restarts; the new one has seen no registration yet.
    Status restart_watcher();
    testing::BusClient& bus() { return *bus_client_; }
    std::optional<std::string> tray_tooltip_title();
    std::vector<MenuItem> tray_menu();
    // The first tray menu entry that `matches`, once the menu has one within `limit` (0:
    // the menu as it is now).
    std::optional<MenuItem> menu_item(const std::function<bool(const MenuItem&)>& matches,
                                      std::chrono::milliseconds limit = step_limit);
    // The tray menu's Quit entry, once the menu has one within `limit`.
    std::optional<std::int32_t> quit_item(std::chrono::milliseconds limit = step_limit);
    testing::BusClient::Reply click_menu_item(std::int32_t id);

    // Log entries, read again from the server as needed: the first entry at or after
    // `from` for which `match` holds, within `limit`.
    std::optional<nlohmann::json> wait_for_entry(
        const std::function<bool(const nlohmann::json&)>& match, std::uint64_t from = 0,
        std::chrono::milliseconds limit = step_limit);
    // The first page load the main window reports at or after `from`.
    std::optional<nlohmann::json> wait_for_main_load(std::uint64_t from = 0,
                                                     std::chrono::milliseconds limit = start_limit);
    // Index the next log entry will get, as far as the test has read.
    std::uint64_t log_end();
    // Every entry read so far.
    const std::vector<nlohmann::json>& entries() const { return entries_; }

    // Queues a test-control action and waits for the page's report on it ("action" entry
    // carrying the action's id).
    Result<nlohmann::json> run_action(const nlohmann::json& action,
                                      std::chrono::milliseconds limit = step_limit);

    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path config_home() const { return home() / "config"; }
    // What the shell and the server wrote, for a failure report.
    std::string output_tail() const;

private:
    bool refresh_log();
    std::optional<int> proxy_port() const;
    Result<std::unique_ptr<ChildProcess>> spawn_server(int port, const std::string& output_name,
                                                       const std::filesystem::path& updates = {},
                                                       const std::vector<std::string>& more = {});

    testing::TempFolder home_;
    std::string error_;
    std::unique_ptr<testing::NetworkNamespace> server_network_;
    std::unique_ptr<testing::ConnectProxy> proxy_;
    std::unique_ptr<testing::XvfbServer> xvfb_;
    std::string display_;
    std::unique_ptr<testing::PrivateBus> bus_;
    std::unique_ptr<testing::PrivateBus> system_bus_;
    std::vector<std::string> system_bus_environment_;
    std::vector<std::string> extra_environment_;
    std::unique_ptr<NotificationService> notifications_;
    std::unique_ptr<testing::TestWatcher> watcher_;
    std::unique_ptr<testing::BusClient> bus_client_;
    std::unique_ptr<XDisplay> x_;
    Certificate certificate_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<DemoClient> client_;
    std::unique_ptr<ChildProcess> shell_;
    std::unique_ptr<ChildProcess> window_manager_;
    std::vector<nlohmann::json> entries_;
    std::uint64_t next_ = 0;
    int launches_ = 0;
};

// A test fixture holding one session; prints the programs' output when a test failed.
class E2eTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<E2eSession> session_;
};

}  // namespace vt::e2e
