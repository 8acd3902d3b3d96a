/*
 * Runs the HTTPS server behind the demo: it serves the pages and their sign-in, collects the log,
 * and optionally serves test actions, an update channel and revocation lists. parse_options builds
 * the DemoOptions from which the DemoServer constructor sets up the log, the action queue and the
 * update gate. bind() loads the certificate, binds, loads the session keys and installs routes; it
 * has to come before run(), which serves until stop(). stop() releases the action queue and opens
 * both gates before it stops the server, so handlers blocked in long polls, held update requests
 * or stalled downloads return and free their workers.
 */
#include "demo_server.hpp"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "sign_in.hpp"
#include "update_files.hpp"

namespace vt::demo {

namespace {

// Long polls and the pages' keep-alive connections each hold a worker; the library's
// default of eight would let two windows starve each other.
constexpr std::size_t server_workers = 64;
// Upper bound on a request body, handed to the server as its payload limit.
constexpr std::size_t largest_body = 256 * 1024;

// Serializes print_line across the worker threads.
std::mutex output_mutex;

// One line on standard output, whole even when several requests report at once.
void print_line(const std::string& line) {
    std::lock_guard held(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line so a process reading standard output sees each line as soon as it is
    // written.
    std::fflush(stdout);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Accepts only a string made wholly of decimal digits: "12" gives 12, while "", "12x", "-1" or
    // a value past the uint64 range give nothing.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string both_origins(int port) {
    auto p = std::to_string(port);
    return "https://localhost:" + p + " https://127.0.0.1:" + p;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Any stream state other than good or end of file counts as a failed read.
    if (!in.good() && !in.eof()) return std::nullopt;
    return std::move(text).str();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The next search starts after the inserted text, so a replacement that contains `from` is not
    // replaced again: "a" replaced by "aa" in "a" yields "aa" and ends.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    // Invalid UTF-8 in any string is replaced instead of making dump throw, so a report with bad
    // bytes still gets an answer.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, {{"error", message}});
}

// What a stalled answer does once it has sent all it will: waits, and says so first.
using Stall = std::function<void(std::size_t sent, std::size_t size)>;

// The open file's bytes as the body, read as they are sent. With `stall`, only the first
// half is sent, announcing the full length, and then `stall` runs; the answer ends after it.
void send_file(httplib::Response& res, UpdateFile file, std::string_view type,
               Stall stall = nullptr) {
    const auto size = static_cast<std::size_t>(file.size());
    // With a stall, a 1001-byte file is sent up to offset 500 (integer halving), while the
    // declared length stays 1001.
    const std::size_t stop_at = stall ? size / 2 : size;
    // The provider runs after this function has returned, so the file is kept alive by the shared
    // pointer the lambda captures.
    auto shared = std::make_shared<UpdateFile>(std::move(file));
    res.set_content_provider(
        size, std::string(type),
        [shared, stall, stop_at, size](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
            // Without a stall, stop_at equals size. With one, reaching the halfway offset runs the
            // stall, and returning false then ends the response short of its declared length.
            if (offset >= stop_at) {
                stall(offset, size);
                return false;
            }
            char buffer[64 * 1024];
            // Reads no more than was asked for, than fits the 64 KiB buffer, or than remains
            // before stop_at.
            const std::size_t want = std::min({length, sizeof buffer, stop_at - offset});
            // pread reads at an explicit offset and does not move the descriptor's file position.
            const auto got = pread(shared->fd(), buffer, want, static_cast<off_t>(offset));
            // A file that shrank while being sent ends the response.
            if (got <= 0) return false;
            // The sink's result decides whether the library keeps asking for more data.
            return sink.write(buffer, static_cast<std::size_t>(got));
        });
}

// Only the suffixes the /static route admits get a real type; any other name is sent as raw bytes.
std::string content_type_of(const std::string& name) {
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    if (name.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace

const std::string_view usage =
    "usage: vellumtide-demo-server --port N --cert FILE --key FILE [--bind ADDRESS]\n"
    "                              [--test-control] [--web-root DIR] [--log-cap N]\n"
    "                              [--poll-seconds N] [--updates DIR [--hold-updates]]\n"
    "                              [--stall-installers] [--pki DIR]\n"
    "  --port 0 picks a free port; the first line on standard output is \"listening on N\".\n";

// Valueless flags are handled first, and every other flag consumes the next argument, so a
// trailing "--port" fails with "needs a value". A repeated flag overwrites its earlier value, and
// the checks that combine flags run after the loop.
Result<DemoOptions> parse_options(std::span<const std::string_view> args,
                                  std::filesystem::path default_web_root) {
    DemoOptions options;
    options.web_root = std::move(default_web_root);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view flag = args[i];
        if (flag == "--test-control") {
            options.test_control = true;
            continue;
        }
        if (flag == "--hold-updates") {
            options.hold_updates = true;
            continue;
        }
        if (flag == "--stall-installers") {
            options.stall_installers = true;
            continue;
        }
        if (i + 1 >= args.size()) return fail(std::string(flag) + " needs a value");
        const std::string_view value = args[++i];
        if (flag == "--port") {
            auto port = parse_count(value);
            // 0 is allowed here and means any free port at bind time.
            if (!port || *port > 65535) return fail("--port must be 0..65535");
            options.port = static_cast<int>(*port);
        } else if (flag == "--cert") {
            options.cert_file = value;
        } else if (flag == "--key") {
            options.key_file = value;
        } else if (flag == "--bind") {
            options.bind = value;
        } else if (flag == "--updates") {
            options.updates = value;
            if (options.updates.empty() || !std::filesystem::is_directory(options.updates))
                return fail("--updates must name a folder");
        } else if (flag == "--pki") {
            options.pki = value;
            if (options.pki.empty() || !std::filesystem::is_directory(options.pki))
                return fail("--pki must name a folder");
        } else if (flag == "--web-root") {
            options.web_root = value;
        } else if (flag == "--log-cap") {
            auto cap = parse_count(value);
            if (!cap || *cap == 0) return fail("--log-cap must be a positive number");
            options.log_capacity = static_cast<std::size_t>(*cap);
        } else if (flag == "--poll-seconds") {
            auto seconds = parse_count(value);
            // 0 is accepted and makes an action poll return at once when its window has nothing
            // queued.
            if (!seconds || *seconds > 600) return fail("--poll-seconds must be 0..600");
            options.poll_wait = std::chrono::seconds(*seconds);
        } else {
            return fail("unknown option " + std::string(flag));
        }
    }
    // port stays at its default of -1 unless --port was given, so this catches a missing flag.
    if (options.port < 0) return fail("--port is required");
    if (options.cert_file.empty() || options.key_file.empty())
        return fail("--cert and --key are required");
    // Only a test can open a held channel.
    if (options.hold_updates && (options.updates.empty() || !options.test_control))
        return fail("--hold-updates needs --updates and --test-control");
    if (options.stall_installers && (options.updates.empty() || !options.test_control))
        return fail("--stall-installers needs --updates and --test-control");
    // Checked after the loop, so a --web-root anywhere on the command line takes effect before the
    // check.
    if (!std::filesystem::is_regular_file(options.web_root / "app.html"))
        return fail("no demo pages in " + options.web_root.string() + " (see --web-root)");
    return options;
}

std::string page_policy(int port) {
    return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
           "connect-src 'self'; frame-src " +
           both_origins(port) +
           "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

// The frame may be embedded only by this server's two origins and may post no forms, while the
// pages' policy forbids any embedding of them.
std::string frame_policy(int port) {
    return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
           "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors " +
           both_origins(port);
}

void UpdateGate::open() {
    {
        std::lock_guard<std::mutex> held(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

bool UpdateGate::wait_open(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> held(mutex_);
    return opened_.wait_for(held, limit, [this] { return open_; });
}

// With --hold-updates the update gate starts closed; otherwise it is open and update requests are
// answered at once.
DemoServer::DemoServer(DemoOptions options)
    : options_(std::move(options)),
      log_(options_.log_capacity),
      update_gate_(!options_.hold_updates) {}

DemoServer::~DemoServer() = default;

Result<int> DemoServer::bind() {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
    if (!server_->is_valid())
        return fail("could not load the certificate " + options_.cert_file + " with the key " +
                    options_.key_file);
    // Replaces the library's worker pool with one of server_workers threads.
    server_->new_task_queue = [] { return new httplib::ThreadPool(server_workers); };
    server_->set_payload_max_length(largest_body);
    server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::fprintf(stderr, "[demo] %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
    // With port 0 the system picks a port, and the one actually bound is kept for the policies and
    // the origin check.
    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.bind);
        if (port_ < 0) return fail("could not listen on " + options_.bind);
    } else {
        if (!server_->bind_to_port(options_.bind, options_.port))
            return fail("could not listen on " + options_.bind + " port " +
                        std::to_string(options_.port));
        port_ = options_.port;
    }
    auto keys = SessionKeys::from_key_file(options_.key_file);
    if (!keys) return fail(keys.error());
    sessions_ = std::move(*keys);
    // Routes come last because the page policies and the origin check capture port_, which is
    // known only now.
    install_routes();
    return port_;
}

bool DemoServer::run() {
    // Without a successful bind() there is no server, and run() returns false.
    return server_ && server_->listen_after_bind();
}

void DemoServer::stop() {
    // Release the long polls and held requests first: stopping the server waits for its
    // workers.
    actions_.stop();
    update_gate_.open();
    stopping_.open();
    if (server_) server_->stop();
}

bool DemoServer::wait_for_stop(std::chrono::milliseconds limit) {
    return stopping_.wait_open(limit);
}

void DemoServer::install_routes() {
    auto& server = *server_;
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"}});

    // Builds one handler per page. The file is read and filled in on every request, so a page that
    // cannot be read gives a 500 for that request only.
    auto serve_page = [this](const char* file, std::string policy) {
        return [this, file, policy = std::move(policy)](const httplib::Request& req,
                                                        httplib::Response& res) {
            auto page = read_text(options_.web_root / file);
            if (!page) return send_error(res, 500, std::string("could not read ") + file);
            replace_all(*page, "{{TEST_CONTROL}}", options_.test_control ? "true" : "false");
            // The greeting is the server's: the session cookie is out of the page's reach.
            auto account = sessions_->signed_in(req.get_header_value("Cookie"));
            // No signed-in account gives an empty greeting, and any name is escaped before it goes
            // into the HTML.
            replace_all(*page, "{{ACCOUNT}}", html_escape(account.value_or("")));
            res.set_header("Content-Security-Policy", policy);
            // Pages still send no referrer elsewhere, but their own forms now name their
            // origin (under no-referrer it would read "null"), which the sign-in checks.
            res.headers.erase("Referrer-Policy");
            res.set_header("Referrer-Policy", "same-origin");
            res.set_content(*page, "text/html; charset=utf-8");
        };
    };
    // The app page also answers the deep links the shell opens (/app/c/..., /app/m/...).
    server.Get("/app(/|/c/.*|/m/.*)?", serve_page("app.html", page_policy(port_)));
    server.Get("/app/heads", serve_page("heads.html", page_policy(port_)));
    server.Get("/frame", serve_page("frame.html", frame_policy(port_)));
    server.Get("/",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/app"); });

    // A name must start with a lowercase letter and contain only lowercase letters, digits, "_"
    // and "-" before its suffix, so no slash or ".." reaches read_text.
    server.Get(R"(/static/([a-z][a-z0-9_-]*\.(js|css|svg)))",
               [this](const httplib::Request& req, httplib::Response& res) {
                   const std::string name = req.matches[1];
                   auto body = read_text(options_.web_root / name);
                   if (!body) return send_error(res, 404, "no such file");
                   res.set_content(*body, content_type_of(name).c_str());
               });

    // The sign-in form and the sign-out button post here, from the page's own origin only
    // (a browser names it in Origin; a form on another site cannot sign the user in or
    // out). Both answer with the main page again.
    auto own_origin = [port = port_](const httplib::Request& req) {
        if (!req.has_header("Origin")) return true;
        auto origin = req.get_header_value("Origin");
        auto p = std::to_string(port);
        return origin == "https://localhost:" + p || origin == "https://127.0.0.1:" + p;
    };
    server.Post("/signin", [this, own_origin](const httplib::Request& req, httplib::Response& res) {
        if (!own_origin(req)) return send_error(res, 403, "sign in from this server's pages");
        auto name = account_name(req.get_param_value("name"));
        // A refused name is sent back to the page rather than answered with an error; 303 makes
        // the browser fetch /app with GET.
        if (!name) return res.set_redirect("/app?sign-in=refused", 303);
        res.set_header("Set-Cookie", sessions_->sign_in_cookie(*name));
        res.set_redirect("/app", 303);
    });
    server.Post("/signout", [own_origin](const httplib::Request& req, httplib::Response& res) {
        if (!own_origin(req)) return send_error(res, 403, "sign out from this server's pages");
        res.set_header("Set-Cookie", SessionKeys::sign_out_cookie());
        res.set_redirect("/app", 303);
    });

    server.Post("/api/log", [this](const httplib::Request& req, httplib::Response& res) {
        auto report = parse_log_report(req.body);
        if (!report) return send_error(res, 400, report.error());
        // An "action" report with an unsigned id also acknowledges that action before it is
        // logged, which lets the window's next poll get the next queued action.
        if (report->kind == "action" && report->detail.is_object()) {
            if (auto id = report->detail.find("id");
                id != report->detail.end() && id->is_number_unsigned())
                actions_.acknowledge(id->get<std::uint64_t>());
        }
        auto entry = log_.append(std::move(*report), req.get_header_value("Host"));
        print_line(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        send_json(res, 200, {{"index", entry["index"]}});
    });
    server.Get("/api/log", [this](const httplib::Request& req, httplib::Response& res) {
        // Without "since", reading starts at 0.
        std::uint64_t since = 0;
        if (req.has_param("since")) {
            auto parsed = parse_count(req.get_param_value("since"));
            if (!parsed) return send_error(res, 400, "since must be a whole number");
            since = *parsed;
        }
        auto page = log_.since(since);
        send_json(res, 200, {{"next", page.next}, {"entries", std::move(page.entries)}});
    });

    if (!options_.updates.empty()) install_update_routes();
    if (!options_.pki.empty()) install_pki_routes();

    // Without --test-control the action routes and the gate-opening route are never installed.
    if (!options_.test_control) return;
    server.Post("/api/actions", [this](const httplib::Request& req, httplib::Response& res) {
        auto action = parse_action(req.body);
        if (!action) return send_error(res, 400, action.error());
        send_json(res, 200, {{"id", actions_.push(std::move(*action))}});
    });
    server.Get("/api/actions/next", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string window = req.get_param_value("window");
        // Checked here as well because take creates a lane for whatever window it is given.
        if (window != "main" && window != "heads")
            return send_error(res, 400, R"(window must be "main" or "heads")");
        auto action = actions_.take(window, options_.poll_wait);
        if (!action) {
            // An empty 204 means no action came: the wait ran out, a newer poll for this window
            // took over, or the server is stopping.
            res.status = 204;
            return;
        }
        send_json(res, 200, *action);
    });
    // Opens the gate for good; no route closes it again.
    server.Post("/api/updates/open", [this](const httplib::Request&, httplib::Response& res) {
        update_gate_.open();
        send_json(res, 200, {{"open", true}});
    });
}

// The path is matched after percent-decoding, so "%2e%2e%2f" arrives here as "../" and
// fails the pattern or the name check like its plain form.
void DemoServer::install_update_routes() {
    // The channel is one of two names and the ring is lowercase letters only, while the file name
    // is any one path segment; open_update_file decides whether such a file exists.
    server_->Get(R"(/talk/(desktop|desktop-staging)/([a-z]+)/([^/]+))",
                 [this](const httplib::Request& req, httplib::Response& res) {
                     const std::string channel = req.matches[1];
                     const std::string ring = req.matches[2];
                     const std::string name = req.matches[3];
                     // Longer than any client of ours waits for an answer.
                     if (!update_gate_.wait_open(std::chrono::minutes(10)))
                         return send_error(res, 503, "the update channel is held");
                     auto file = open_update_file(options_.updates, {channel, ring, name});
                     if (!file) return send_error(res, 404, "no such file");
                     // A download cut off halfway, for a test to end the server (or the
                     // client) in the middle of it.
                     Stall stall;
                     // Only installer downloads stall; the .json and .minisig files are always
                     // sent whole.
                     if (options_.stall_installers && !name.ends_with(".json") &&
                         !name.ends_with(".minisig"))
                         stall = [this, name](std::size_t sent, std::size_t size) {
                             std::fprintf(stderr, "[demo] stalled %s at %zu of %zu\n", name.c_str(),
                                          sent, size);
                             (void)wait_for_stop(std::chrono::minutes(10));
                         };
                     send_file(res, std::move(*file), update_content_type(name), stall);
                 });
}

// The lists a development PKI's certificates name (tools/dev_pki): what a revocation check
// fetches, answered without waiting for the update channel's gate.
void DemoServer::install_pki_routes() {
    server_->Get(R"(/pki/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        auto file = open_revocation_list(options_.pki, name);
        if (!file) return send_error(res, 404, "no such file");
        // Revocation lists are sent whole and never stall.
        send_file(res, std::move(*file), "application/pkix-crl");
    });
}

}  // namespace vt::demo
