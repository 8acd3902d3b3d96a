// Demo server: a small HTTPS server that plays the web application origin for the demo.
// It serves the demo pages (/app, /app/heads, /frame) and their sign-in (/signin,
// /signout, sign_in.hpp), collects what they report
// (/api/log), for end-to-end tests only hands them actions (/api/actions), and, given a
// folder, plays the update host of a development build (/talk/..., update_files.hpp) and,
// given another, serves its code-signing PKI's revocation lists (/pki/<name>.crl).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "action_queue.hpp"
#include "core/result.hpp"
#include "log_store.hpp"
#include "sign_in.hpp"

namespace httplib {
class SSLServer;
}

namespace vt::demo {

struct DemoOptions {
    int port = -1;  // 0: any free port
    std::string cert_file;
    std::string key_file;
    std::string bind = "127.0.0.1";
    bool test_control = false;
    std::filesystem::path web_root;
    std::filesystem::path updates;  // empty: no update channel
    bool hold_updates = false;      // the channel answers only once a test opened it
    bool stall_installers = false;  // installers stop halfway until the server stops
    std::filesystem::path pki;      // revocation lists; empty: none
    std::size_t log_capacity = 10000;
    std::chrono::milliseconds poll_wait = std::chrono::seconds(10);
};

extern const std::string_view usage;

// Reads the command line (without the program name).
Result<DemoOptions> parse_options(std::span<const std::string_view> args,
                                  std::filesystem::path default_web_root);

// Content security policies; `port` is the server's, whose two host names (localhost and
// 127.0.0.1) are both this server.
std::string page_policy(int port);
std::string frame_policy(int port);

// Holds the update channel's requests until it is opened, so that an end-to-end test
// decides when the shell's first check is answered (after its page has loaded, say).
class UpdateGate {
public:
    explicit UpdateGate(bool open) : open_(open) {}
    void open();
    // True once the gate is open; false when `limit` passed first.
    bool wait_open(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_;
};

class DemoServer {
public:
    explicit DemoServer(DemoOptions options);
    ~DemoServer();
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // Loads the certificate and binds; returns the port bound.
    Result<int> bind();
    // Serves until stop(); false when serving failed.
    bool run();
    // Safe from any thread.
    void stop();

private:
    void install_routes();
    void install_update_routes();
    void install_pki_routes();
    bool wait_for_stop(std::chrono::milliseconds limit);

    DemoOptions options_;
    int port_ = 0;
    LogStore log_;
    ActionQueue actions_;
    UpdateGate update_gate_;
    std::optional<SessionKeys> sessions_;  // from bind() on
    UpdateGate stopping_{false};           // opened by stop(): stalled answers end then
    std::unique_ptr<httplib::SSLServer> server_;
};

}  // namespace vt::demo
