// The demo server program on a loopback port: the report log the pages write and tests
// read, the test-control action queue, the policies sent with the pages, the demo sign-in
// and the demo update channel's files.
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/temp_folder.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A throwaway certificate for localhost and 127.0.0.1, made once for the whole suite.
class Certificate {
public:
    Certificate() {
        // mkdtemp fills in the six X's in place, so the pattern must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/vt-demo-cert-XXXXXX";
        // When no folder can be made, folder_ stays empty and made_ stays false: start() then
        // fails on its made() check and the destructor removes nothing.
        if (mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout '" +
            key().string() + "' -out '" + cert().string() +
            "' -days 2 -subj /CN=localhost "
            "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1";
        // Counts as made only when openssl exits with 0 and both files exist; its output is
        // discarded, so a missing openssl shows up only as made() being false.
        made_ = std::system(command.c_str()) == 0 && fs::exists(cert()) && fs::exists(key());
    }
    // Removes the whole folder, key and certificate included.
    ~Certificate() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    bool made() const { return made_; }
    fs::path cert() const { return folder_ / "cert.pem"; }
    fs::path key() const { return folder_ / "key.pem"; }

private:
    fs::path folder_;
    bool made_ = false;
};

class DemoServer : public ::testing::Test {
protected:
    // gtest runs this before the first test of each suite on this fixture, DemoUpdateChannel and
    // DemoPki included, so every suite gets a fresh certificate that TearDownTestSuite deletes.
    static void SetUpTestSuite() { certificate_ = new Certificate(); }
    static void TearDownTestSuite() {
        delete certificate_;
        certificate_ = nullptr;
    }

    // Starts the demo server with the test certificate and any extra flags, then learns its port
    // from the first line it prints. The ASSERTs end only this helper, not the calling test.
    void start(std::vector<std::string> extra = {}) {
        ASSERT_TRUE(certificate_->made()) << "openssl could not make a test certificate";
        // Port 0 has the server choose a free port, which it announces as "listening on <port>".
        std::vector<std::string> args{VT_DEMO_SERVER,
                                      "--port",
                                      "0",
                                      "--cert",
                                      certificate_->cert().string(),
                                      "--key",
                                      certificate_->key().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // The server process lives as long as server_; resetting server_ stops it, as the sign-in
        // and stalled-installer tests do.
        server_ = std::make_unique<testing::DaemonProcess>(
            args, testing::DaemonProcess::Report::stdout_line);
        ASSERT_EQ(server_->error(), "");
        // rfind at position 0 is a prefix check: it returns 0 only when the line starts with
        // "listening on ".
        ASSERT_EQ(server_->line().rfind("listening on ", 0), 0u) << server_->line();
        // Skips the 13 characters of "listening on ", so the line "listening on 43117" gives port
        // 43117.
        port_ = std::stoi(server_->line().substr(13));
        ASSERT_GT(port_, 0);
    }

    // Each call makes a new TLS client and so a new connection. Passing "localhost" reaches the
    // same server under the other name the certificate carries.
    std::unique_ptr<httplib::SSLClient> client(const std::string& host = "127.0.0.1") const {
        auto made = std::make_unique<httplib::SSLClient>(host, port_);
        // Verified against the test certificate: the server must present the one it was given.
        made->set_ca_cert_path(certificate_->cert().c_str());
        made->enable_server_certificate_verification(true);
        // The read timeout has to outlast answers the server holds back on purpose, such as a
        // waiting action poll or a held update channel.
        made->set_read_timeout(std::chrono::seconds(60));
        made->set_connection_timeout(std::chrono::seconds(30));
        return made;
    }

    // Posts a JSON body and returns the HTTP status, or -1 when no response came at all. When
    // `answer` is given it receives the parsed body.
    int post(const std::string& path, const std::string& body, json* answer = nullptr) const {
        auto result = client()->Post(path.c_str(), body, "application/json");
        if (!result) return -1;
        // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
        // throwing, so the caller's checks fail rather than the test aborting.
        if (answer != nullptr) *answer = json::parse(result->body, nullptr, false);
        return result->status;
    }

    httplib::Result get(const std::string& path) const { return client()->Get(path.c_str()); }

    // Reads the log from index `since` on; null when the request fails or the status is not 200,
    // which the callers' checks then catch.
    json log_since(std::uint64_t since) const {
        auto result = get("/api/log?since=" + std::to_string(since));
        if (!result || result->status != 200) return nullptr;
        return json::parse(result->body, nullptr, false);
    }

    // A valid report for the log. Even n goes to the main window and odd n to heads, and detail
    // carries n so an entry can be matched to the post that made it: report(2) is main with detail
    // n 2.
    static json report(int n) {
        return {{"window", n % 2 == 0 ? "main" : "heads"},
                {"kind", "event"},
                {"name", "qx:ptt"},
                {"detail", {{"action", "start"}, {"n", n}}}};
    }

    // Shared by every test of the suite; created and deleted by the suite hooks above.
    static Certificate* certificate_;
    std::unique_ptr<testing::DaemonProcess> server_;
    int port_ = 0;
};

Certificate* DemoServer::certificate_ = nullptr;

// The log numbers entries from 0 as they arrive; "next" is one past the last index, and reading
// from any index at or past it gives no entries while "next" stays the same.
TEST_F(DemoServer, LogKeepsReportsInOrderAndReadsFromAnyIndex) {
    start();
    for (int n = 0; n < 3; ++n) {
        json answer;
        ASSERT_EQ(post("/api/log", report(n).dump(), &answer), 200);
        EXPECT_EQ(answer["index"], n);
    }
    json all = log_since(0);
    ASSERT_TRUE(all.is_object());
    EXPECT_EQ(all["next"], 3);
    ASSERT_EQ(all["entries"].size(), 3u);
    for (int n = 0; n < 3; ++n) {
        const json& entry = all["entries"][static_cast<std::size_t>(n)];
        EXPECT_EQ(entry["index"], n);
        EXPECT_EQ(entry["window"], report(n)["window"]);
        EXPECT_EQ(entry["kind"], "event");
        EXPECT_EQ(entry["name"], "qx:ptt");
        EXPECT_EQ(entry["detail"], report(n)["detail"]);
        // The server records the host and port the request was addressed to; the default client
        // addresses 127.0.0.1.
        EXPECT_EQ(entry["host"], "127.0.0.1:" + std::to_string(port_));
    }

    json tail = log_since(2);
    EXPECT_EQ(tail["next"], 3);
    ASSERT_EQ(tail["entries"].size(), 1u);
    EXPECT_EQ(tail["entries"][0]["index"], 2);

    // 3 is exactly "next" and 1000 lies far beyond it; both must answer with an empty list rather
    // than an error.
    for (std::uint64_t beyond : {3u, 1000u}) {
        json none = log_since(beyond);
        EXPECT_EQ(none["next"], 3);
        EXPECT_TRUE(none["entries"].empty());
    }

    // Both host names are the same server and the same log.
    auto other = client("localhost")->Get("/api/log?since=0");
    ASSERT_TRUE(other);
    EXPECT_EQ(json::parse(other->body)["next"], 3);
}

// Each body breaks one rule: not JSON, not an object, no or unknown window, no or unknown kind, a
// name that is not a string, an "at" that is not a number or is negative. Each gets 400 with an
// "error" field.
TEST_F(DemoServer, LogRefusesMalformedReportsAndKeepsNothingOfThem) {
    start();
    for (const char* body : {
             "not json",
             R"([1,2])",
             R"({"kind":"load","name":"x"})",
             R"({"window":"other","kind":"load","name":"x"})",
             R"({"window":"main","kind":"guess","name":"x"})",
             R"({"window":"main","name":"x"})",
             R"({"window":"main","kind":"call","name":7})",
             R"({"window":"main","kind":"event","at":"soon"})",
             R"({"window":"main","kind":"event","at":-1})",
         }) {
        SCOPED_TRACE(body);
        json answer;
        EXPECT_EQ(post("/api/log", body, &answer), 400);
        EXPECT_TRUE(answer.contains("error"));
    }
    // "next" still 0 shows that none of the refused reports took an index.
    EXPECT_EQ(log_since(0)["next"], 0);
    auto bad_since = get("/api/log?since=two");
    ASSERT_TRUE(bad_since);
    EXPECT_EQ(bad_since->status, 400);
    // Name and detail may be left out.
    EXPECT_EQ(post("/api/log", R"({"window":"heads","kind":"load"})"), 200);
    // The heads load posted above is entry 0, with an empty name and no "at".
    EXPECT_EQ(log_since(0)["entries"][0]["name"], "");
    EXPECT_FALSE(log_since(0)["entries"][0].contains("at"));
    // The page's time of an event comes back as it was sent, fraction and all.
    EXPECT_EQ(post("/api/log", R"({"window":"main","kind":"event","at":1765900000123.375})"), 200);
    // The second accepted post took index 1, so reading from 1 returns just it, and its "at" keeps
    // the fraction.
    EXPECT_EQ(log_since(1)["entries"][0]["at"], 1765900000123.375);
}

// All five kinds are accepted, and the entries keep the order they were posted in.
TEST_F(DemoServer, LogKeepsEveryKindThePagesWrite) {
    start();
    const std::vector<std::string> kinds{"load", "event", "call", "action", "region"};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(post("/api/log", json{{"window", "heads"}, {"kind", kind}}.dump()), 200);
    }
    json kept = log_since(0);
    ASSERT_EQ(kept["entries"].size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kept["entries"][i]["kind"], kinds[i]);
}

// With a cap of 3 and five posts, entries 0 and 1 are dropped: 2, 3 and 4 remain, "next" is 5, and
// reading from 3 gives two entries.
TEST_F(DemoServer, LogDropsOldestBeyondItsCapButIndicesKeepCounting) {
    start({"--log-cap", "3"});
    for (int n = 0; n < 5; ++n) ASSERT_EQ(post("/api/log", report(n).dump()), 200);
    json kept = log_since(0);
    EXPECT_EQ(kept["next"], 5);
    ASSERT_EQ(kept["entries"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(kept["entries"][i]["index"], i + 2);
        EXPECT_EQ(kept["entries"][i]["detail"]["n"], i + 2);
    }
    EXPECT_EQ(log_since(3)["entries"].size(), 2u);
}

// Without --test-control the action endpoints answer 404, and the page tells its scripts so
// through data-test-control.
TEST_F(DemoServer, ActionsDoNotExistWithoutTestControl) {
    start();
    EXPECT_EQ(post("/api/actions", R"({"do":"reload"})"), 404);
    auto next = get("/api/actions/next?window=main");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 404);
    auto page = get("/app");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(R"(data-test-control="false")"), std::string::npos);
}

// An action posted without a window goes to main. The first queued action is served whole with its
// id added and no window field; an action stays in flight until a log entry of kind "action" from
// its window reports its id.
TEST_F(DemoServer, QueuedActionGoesOnceToItsOwnWindow) {
    start({"--test-control", "--poll-seconds", "1"});
    json queued;
    ASSERT_EQ(
        post("/api/actions", R"({"do":"invoke","name":"get_app_info","args":{"x":1}})", &queued),
        200);
    ASSERT_TRUE(queued["id"].is_number_unsigned());
    json for_heads;
    ASSERT_EQ(post("/api/actions", R"({"window":"heads","do":"reload","after":1500})", &for_heads),
              200);
    EXPECT_NE(for_heads["id"], queued["id"]);

    auto first = get("/api/actions/next?window=main");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    EXPECT_EQ(json::parse(first->body), (json{{"do", "invoke"},
                                              {"name", "get_app_info"},
                                              {"args", {{"x", 1}}},
                                              {"id", queued["id"]}}));
    // Until the page reports it, the next poll gets it again: the poll that took it may
    // have been one its page had already given up.
    auto again = get("/api/actions/next?window=main");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << "an unreported action was lost";
    EXPECT_EQ(json::parse(again->body)["id"], queued["id"]);
    // Another window's report, or one of another action, leaves it in flight.
    ASSERT_EQ(post("/api/log", json{{"kind", "action"},
                                    {"name", "invoke"},
                                    {"window", "main"},
                                    {"detail", {{"id", queued["id"].get<int>() + 100}}}}
                                   .dump()),
              200);
    auto still = get("/api/actions/next?window=main");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
    ASSERT_EQ(post("/api/log", json{{"kind", "action"},
                                    {"name", "invoke"},
                                    {"window", "main"},
                                    {"detail", {{"id", queued["id"]}, {"ok", true}}}}
                                   .dump()),
              200);
    auto reported = get("/api/actions/next?window=main");
    ASSERT_TRUE(reported);
    // After the matching report the queue for main is empty, so the poll answers 204.
    EXPECT_EQ(reported->status, 204) << "a reported action was handed out again";

    // The heads action was never affected by main's polls and reports, and comes back with its
    // "after" delay.
    auto heads = get("/api/actions/next?window=heads");
    ASSERT_TRUE(heads);
    ASSERT_EQ(heads->status, 200);
    EXPECT_EQ(json::parse(heads->body),
              (json{{"do", "reload"}, {"after", 1500}, {"id", for_heads["id"]}}));

    auto page = get("/app");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(R"(data-test-control="true")"), std::string::npos);
}

// Two polls wait on an empty queue for up to 60 seconds; the one action posted afterwards must go
// to one of them, which answers 200, while the other answers 204.
TEST_F(DemoServer, WaitingPollsGetALaterActionExactlyOnce) {
    start({"--test-control", "--poll-seconds", "60"});
    auto poll = [this] {
        auto result = get("/api/actions/next?window=main");
        return result ? result->status : -1;
    };
    auto earlier = std::async(std::launch::async, poll);
    // Only orders the two polls; either order must still hand the action out once.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto later = std::async(std::launch::async, poll);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(post("/api/actions", R"({"do":"navigate","url":"https://example.com/"})"), 200);
    std::vector<int> statuses{earlier.get(), later.get()};
    // Sorting the statuses makes the check independent of which poll got the action.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 204}));
}

// Poll time 0 makes the poll at the end answer 204 at once instead of waiting. The refused bodies
// cover an unknown "do", a missing "do", missing or wrongly typed fields, an unknown window, and
// "after" values that are negative, a string, or 60001, where 1500 was accepted earlier.
TEST_F(DemoServer, ActionsOutsideTheFixedSetAreRefused) {
    start({"--test-control", "--poll-seconds", "0"});
    for (const char* body : {
             R"({"do":"eval","script":"document.title=1"})",
             R"({"name":"get_app_info"})",
             R"({"do":"invoke"})",
             R"({"do":"invoke","name":"get_app_info","args":[1]})",
             R"({"do":"frame_invoke","name":""})",
             R"({"do":"navigate"})",
             R"({"do":"open_window","url":5})",
             R"({"do":"reload","window":"tray"})",
             R"({"do":"sign_in"})",
             R"({"do":"sign_in","name":""})",
             R"({"do":"cookie","set":1})",
             R"({"do":"reload","after":-1})",
             R"({"do":"reload","after":"2000"})",
             R"({"do":"reload","after":60001})",
         }) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post("/api/actions", body), 400);
    }
    auto next = get("/api/actions/next?window=main");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 204);
    auto unknown_window = get("/api/actions/next?window=tray");
    ASSERT_TRUE(unknown_window);
    // An unknown window in the poll itself is a bad request, not an empty queue.
    EXPECT_EQ(unknown_window->status, 400);
}

// Checks each page's Content-Security-Policy: it starts with default-src, allows scripts only from
// the server itself, never contains "unsafe", and carries the framing rule that page needs.
TEST_F(DemoServer, PagesCarryTheirPolicies) {
    start();
    // Both origins the pages can be reached under, space-separated as a policy source list
    // expects.
    const std::string origins = "https://localhost:" + std::to_string(port_) +
                                " https://127.0.0.1:" + std::to_string(port_);
    struct Case {
        const char* path;
        const char* marker;  // something only that page has
        std::string must_have;
    };
    // The main page and the heads page may not be framed at all; a conversation page may frame the
    // two origins, and the frame page may be framed only by them.
    for (const auto& [path, marker, must_have] : std::vector<Case>{
             {"/app", "/static/app.js", "frame-ancestors 'none'"},
             {"/app/c/0b6f9f1e-5d1c-4c3a-9d5e-2f1a3b4c5d6e", "/static/app.js",
              "frame-src " + origins},
             {"/app/heads", "/static/heads.js", "frame-ancestors 'none'"},
             {"/frame", "/static/frame.js", "frame-ancestors " + origins},
         }) {
        SCOPED_TRACE(path);
        auto page = get(path);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->status, 200);
        EXPECT_NE(page->body.find(marker), std::string::npos);
        const std::string policy = page->get_header_value("Content-Security-Policy");
        EXPECT_EQ(policy.rfind("default-src ", 0), 0u) << policy;
        EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        EXPECT_NE(policy.find(must_have), std::string::npos) << policy;
        // The sign-in form's post must name its origin; nothing else learns the page.
        EXPECT_EQ(page->get_header_value_count("Referrer-Policy"), 1u);
        EXPECT_EQ(page->get_header_value("Referrer-Policy"), "same-origin");
    }
    for (const char* path : {"/static/demo.css", "/static/demo_common.js"}) {
        auto file = get(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200) << path;
    }
    // Cover an unknown static file, a page under /static, an encoded "../", a path below the heads
    // page, and an unknown API.
    for (const char* path : {"/static/missing.js", "/static/app.html", "/static/%2e%2e%2fx.js",
                             "/app/heads/x", "/api/other"}) {
        auto file = get(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 404) << path;
    }
}

// The demo's sign-in: a form post answered with an HttpOnly, Secure cookie that lasts and a
// page that greets whoever presents it; the greeting survives a restart of the server, and
// neither a forged cookie nor another site's form signs anyone in.
TEST_F(DemoServer, SignInSetsALastingSessionCookieTheMainPageGreets) {
    start({"--test-control"});
    // Returns the data-account attribute of the main page for a given Cookie header. An empty
    // string means nobody is greeted; the parenthesised texts mark a missing page or attribute, so
    // they never equal a name.
    auto signed_in_as = [&](const std::string& cookie) {
        httplib::Headers headers;
        if (!cookie.empty()) headers.emplace("Cookie", cookie);
        auto page = client()->Get("/app", headers);
        if (!page || page->status != 200) return std::string("(no page)");
        const std::string marker = "data-account=\"";
        auto at = page->body.find(marker);
        if (at == std::string::npos) return std::string("(no account attribute)");
        at += marker.size();
        return page->body.substr(at, page->body.find('"', at) - at);
    };
    // Posts the sign-in form with an Origin header, which the server checks against its own
    // origins.
    auto sign_in = [&](const std::string& name, const std::string& origin) {
        httplib::Headers headers{{"Origin", origin}};
        return client()->Post("/signin", headers, "name=" + name,
                              "application/x-www-form-urlencoded");
    };
    const std::string own = "https://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(signed_in_as(""), "");

    // The form value decodes to " Ada <L> ", blanks at both ends, which the server must trim and
    // escape.
    auto answer = sign_in("%20Ada%20%3CL%3E%20", own);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 303);
    EXPECT_EQ(answer->get_header_value("Location"), "/app");
    const std::string set_cookie = answer->get_header_value("Set-Cookie");
    // Max-Age 2592000 seconds is 30 days, so the cookie survives the browser closing.
    for (const char* attribute : {"; HttpOnly", "; Secure", "; Path=/", "; Max-Age=2592000"})
        EXPECT_NE(set_cookie.find(attribute), std::string::npos)
            << attribute << " in " << set_cookie;
    // The cookie's name=value pair is the Set-Cookie text before the first ';'.
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    ASSERT_EQ(cookie.rfind("vt_session=", 0), 0u) << set_cookie;
    // Trimmed, and escaped where the page shows it.
    EXPECT_EQ(signed_in_as("other=1; " + cookie), "Ada &lt;L&gt;");

    // A forged name under a copied MAC, or a changed MAC, greets nobody.
    std::string forged = cookie;
    // Flips the lowest bit of the first character after "vt_session=", changing the name part
    // while the MAC part stays as issued.
    forged[std::string("vt_session=").size()] ^= 1;
    EXPECT_EQ(signed_in_as(forged), "");
    std::string changed_mac = cookie;
    // Changes only the last character, to '1' if it was '0' and to '0' otherwise, so the MAC no
    // longer matches.
    changed_mac.back() = changed_mac.back() == '0' ? '1' : '0';
    EXPECT_EQ(signed_in_as(changed_mac), "");

    // Names that cannot be used, and another site's form, sign nobody in.
    for (const auto& [name, origin, status] :
         std::vector<std::tuple<std::string, std::string, int>>{
             {"%20%20", own, 303},
             {std::string(41, 'a'), own, 303},
             {"Ada%07", own, 303},
             {"Ada", "https://elsewhere.example", 403},
         }) {
        SCOPED_TRACE(name + " from " + origin);
        auto refused = sign_in(name, origin);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, status);
        EXPECT_FALSE(refused->has_header("Set-Cookie"));
        if (status == 303) {
            EXPECT_EQ(refused->get_header_value("Location"), "/app?sign-in=refused");
        }
    }

    // Signing out answers with an empty vt_session cookie and Max-Age=0, which makes the browser
    // drop it.
    auto signed_out = client()->Post("/signout", httplib::Headers{{"Origin", own}}, "",
                                     "application/x-www-form-urlencoded");
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(signed_out->status, 303);
    EXPECT_NE(signed_out->get_header_value("Set-Cookie").find("vt_session=; "), std::string::npos);
    EXPECT_NE(signed_out->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);

    // The same server key, a new process: the user is still signed in.
    server_.reset();
    start({"--test-control"});
    // The cookie issued by the first process still greets the same name, so its check does not
    // depend on that process.
    EXPECT_EQ(signed_in_as(cookie), "Ada &lt;L&gt;");
}

// With certificate files that do not exist, the server prints no "listening on" line and reports
// an error.
TEST_F(DemoServer, RefusesToStartWithoutItsCertificate) {
    testing::DaemonProcess server({VT_DEMO_SERVER, "--port", "0", "--cert", "/nonexistent/cert.pem",
                                   "--key", "/nonexistent/key.pem"},
                                  testing::DaemonProcess::Report::stdout_line,
                                  std::chrono::seconds(30));
    EXPECT_EQ(server.line(), "");
    EXPECT_NE(server.error(), "");
}

// The update channel's folder as tools/release lays it out, next to a file outside it that
// nothing may reach.
class DemoUpdateChannel : public DemoServer {
protected:
    // Lays out two rings of the desktop channel and one of the staging channel, each with a
    // manifest, plus an installer in stable, and beside the folder a secret file and a
    // stable/latest.json holding the same secret, so any leak shows "SECRET".
    void SetUp() override {
        updates_ = folder_ / "updates";
        for (const char* ring : {"desktop/stable", "desktop/beta", "desktop-staging/alpha"})
            fs::create_directories(updates_ / ring);
        testing::write_bytes(updates_ / "desktop/stable/latest.json", stable_manifest);
        testing::write_bytes(updates_ / "desktop/beta/latest.json", beta_manifest);
        testing::write_bytes(updates_ / "desktop-staging/alpha/latest.json", staging_manifest);
        // Every byte value, and longer than one read of the server's, with an odd end.
        for (std::size_t i = 0; i < 300 * 1024 + 7; ++i)
            installer_.push_back(static_cast<char>((i * 131 + i / 256) & 0xFF));
        testing::write_bytes(updates_ / "desktop/stable" / installer_name, installer_);

        fs::create_directories(folder_ / "outside/stable");
        testing::write_bytes(folder_ / "outside/secret.txt", secret);
        testing::write_bytes(folder_ / "outside/stable/latest.json", secret);
    }

    // Serves the update folder; the channel's files then appear under /talk/.
    void start_serving() { start({"--updates", updates_.string()}); }

    static constexpr std::string_view stable_manifest = R"({"version":"9.0.0","ring":"stable"})";
    static constexpr std::string_view beta_manifest = R"({"version":"9.1.0-beta.1"})";
    static constexpr std::string_view staging_manifest = R"({"version":"9.2.0-alpha.1"})";
    static constexpr std::string_view installer_name =
        "VellumtideTalk_9.0.0_production_stable_x64-setup.run";
    static constexpr std::string_view secret = "SECRET outside the update folder";

    // Declared before updates_, so the temporary folder exists by the time SetUp builds paths
    // under it.
    testing::TempFolder folder_;
    fs::path updates_;
    std::string installer_;
};

// Each file must come back with its type, a Content-Length equal to its size, and the same bytes;
// the installer is 307207 bytes.
TEST_F(DemoUpdateChannel, ServesEachRingsManifestAndInstallersByteForByte) {
    start_serving();
    struct Case {
        std::string path;
        std::string_view body;
        std::string_view type;
    };
    for (const auto& [path, body, type] : std::vector<Case>{
             {"/talk/desktop/stable/latest.json", stable_manifest, "application/json"},
             {"/talk/desktop/beta/latest.json", beta_manifest, "application/json"},
             {"/talk/desktop-staging/alpha/latest.json", staging_manifest, "application/json"},
             {"/talk/desktop/stable/" + std::string(installer_name), installer_,
              "application/octet-stream"},
         }) {
        SCOPED_TRACE(path);
        auto answer = get(path);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Content-Type"), type);
        EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(body.size()));
        // Compared with == so a mismatch prints the two sizes rather than the whole installer.
        EXPECT_TRUE(answer->body == body)
            << "the body differs from the file (" << answer->body.size() << " bytes against "
            << body.size() << ")";
    }
    // A ring that has published nothing, and a ring of the other channel.
    for (const char* path :
         {"/talk/desktop/alpha/latest.json", "/talk/desktop-staging/stable/latest.json"}) {
        auto answer = get(path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404) << path;
    }
}

// Links that lead outside, a FIFO and a folder named like a file must all answer 404 without a
// byte of the secret, while a link that stays inside is served.
TEST_F(DemoUpdateChannel, NothingOutsideTheFolderIsReachable) {
    // A link to a file outside, a ring folder that is a link to a folder outside, and a
    // named pipe (a server that opened it would hang).
    fs::create_symlink(folder_ / "outside/secret.txt", updates_ / "desktop/stable/escape.json");
    // From updates/desktop/stable, three steps up reach the test folder, so this relative link
    // points at outside/secret.txt.
    fs::create_symlink("../../../outside/secret.txt", updates_ / "desktop/stable/relative.json");
    fs::create_directory_symlink(folder_ / "outside/stable", updates_ / "desktop-staging/stable");
    ASSERT_EQ(mkfifo((updates_ / "desktop/stable/pipe.json").c_str(), 0600), 0);
    fs::create_directories(updates_ / "desktop/stable/folder.json");
    // A link that stays inside the folder is an ordinary file of it.
    fs::create_symlink("../beta/latest.json", updates_ / "desktop/stable/beta-copy.json");
    start_serving();

    // Cover the links, pipe and folder made above, plain and percent-encoded "..", hidden names,
    // absolute paths, an embedded NUL, an unknown channel or ring, and a ring with no file name.
    for (const std::string path : {
             "/talk/desktop/stable/escape.json",
             "/talk/desktop/stable/relative.json",
             "/talk/desktop-staging/stable/latest.json",
             "/talk/desktop/stable/pipe.json",
             "/talk/desktop/stable/folder.json",
             "/talk/desktop/stable/../../../outside/secret.txt",
             "/talk/desktop/stable/..%2f..%2f..%2foutside%2fsecret.txt",
             "/talk/desktop/stable/%2e%2e%2f%2e%2e%2f%2e%2e%2foutside%2fsecret.txt",
             "/talk/desktop/stable/%2E%2E/%2E%2E/%2E%2E/outside/secret.txt",
             "/talk/desktop/%2e%2e/%2e%2e/outside/secret.txt",
             "/talk/desktop/stable/..",
             "/talk/desktop/stable/.hidden",
             "/talk/desktop/stable/%2fetc%2fpasswd",
             "/talk/desktop/stable//etc/passwd",
             "/talk/desktop/stable/latest.json%00.txt",
             "/talk/other/stable/latest.json",
             "/talk/desktop/nightly/latest.json",
             "/talk/desktop/stable/",
             "/talk/desktop/stable",
         }) {
        SCOPED_TRACE(path);
        auto answer = get(path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        EXPECT_EQ(answer->body.find("SECRET"), std::string::npos);
    }

    auto inside = get("/talk/desktop/stable/beta-copy.json");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->status, 200);
    EXPECT_EQ(inside->body, beta_manifest);
}

// Without --updates no channel is served; with a folder that does not exist the server does not
// start and prints no "listening on" line.
TEST_F(DemoUpdateChannel, OnlyWithAFolderAndOnlyAnExistingOne) {
    start();
    auto answer = get("/talk/desktop/stable/latest.json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);

    testing::DaemonProcess refused(
        {VT_DEMO_SERVER, "--port", "0", "--cert", certificate_->cert().string(), "--key",
         certificate_->key().string(), "--updates", (folder_ / "missing").string()},
        testing::DaemonProcess::Report::stdout_line, std::chrono::seconds(30));
    EXPECT_EQ(refused.line(), "");
}

// With --hold-updates a request for a manifest gets no answer until the test posts
// /api/updates/open; it still lacks one after 500 ms, then comes back whole.
TEST_F(DemoUpdateChannel, AHeldChannelAnswersOnceTheTestOpensIt) {
    start({"--updates", updates_.string(), "--test-control", "--hold-updates"});
    auto pending =
        std::async(std::launch::async, [this] { return get("/talk/desktop/stable/latest.json"); });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "a held channel answered";
    EXPECT_EQ(post("/api/updates/open", "{}"), 200);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, stable_manifest);

    // Nobody but a test can open it, so holding needs test control.
    testing::DaemonProcess refused(
        {VT_DEMO_SERVER, "--port", "0", "--cert", certificate_->cert().string(), "--key",
         certificate_->key().string(), "--updates", updates_.string(), "--hold-updates"},
        testing::DaemonProcess::Report::stdout_line, std::chrono::seconds(30));
    EXPECT_EQ(refused.line(), "");
}

// A stalled installer announces its whole length, sends its first half and holds the rest
// until the server stops, when the answer ends short; manifests are never stalled.
TEST_F(DemoUpdateChannel, StalledInstallersStopHalfwayUntilTheServerStops) {
    // Only the installer is stalled: the manifest answers normally on the same server.
    start({"--updates", updates_.string(), "--test-control", "--stall-installers"});
    auto manifest = get("/talk/desktop/stable/latest.json");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->body, stable_manifest);

    std::string received;
    std::optional<std::string> length;
    // The response handler records the announced Content-Length and the content receiver keeps
    // every chunk, so both can be checked after the answer is cut off.
    auto pending = std::async(std::launch::async, [&] {
        return client()->Get(
            "/talk/desktop/stable/" + std::string(installer_name),
            [&](const httplib::Response& response) {
                length = response.get_header_value("Content-Length");
                return true;
            },
            [&](const char* data, std::size_t size) {
                received.append(data, size);
                return true;
            });
    });
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(2)), std::future_status::timeout)
        << "a stalled installer was sent whole";
    server_.reset();  // SIGTERM: the server stops, and the held answer ends short
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = pending.get();
    // A body shorter than its Content-Length makes the request fail, so the cut-off download comes
    // back as an error.
    EXPECT_FALSE(answer) << "a cut-off answer must not read as a whole one";
    EXPECT_EQ(length, std::to_string(installer_.size()));
    // Integer division: of the 307207 installer bytes, exactly the first 153603 were sent.
    EXPECT_EQ(received, installer_.substr(0, installer_.size() / 2));

    // With --stall-installers but no --test-control the server refuses to start.
    EXPECT_EQ(
        testing::DaemonProcess(
            {VT_DEMO_SERVER, "--port", "0", "--cert", certificate_->cert().string(), "--key",
             certificate_->key().string(), "--updates", updates_.string(), "--stall-installers"},
            testing::DaemonProcess::Report::stdout_line, std::chrono::seconds(30))
            .line(),
        "")
        << "stalling needs test control";
}

// A development PKI's folder of revocation lists (what tools/dev_pki makes in crl/), beside
// its keys, which nothing may reach.
class DemoPki : public DemoServer {
protected:
    // Places two lists and a non-list file in crl/, and a key and a stray .crl beside that folder
    // holding a secret, so any leak shows "SECRET".
    void SetUp() override {
        fs::create_directories(pki_ / "crl");
        // Every byte value, as a DER list has.
        for (int i = 0; i < 700; ++i) list_.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
        testing::write_bytes(pki_ / "crl/issuing-ca.crl", list_);
        testing::write_bytes(pki_ / "crl/root-ca.crl", std::string_view("root list"));
        testing::write_bytes(pki_ / "crl/notes.txt", std::string_view("not a list"));
        testing::write_bytes(pki_ / "signer.key", secret);
        testing::write_bytes(pki_ / "stray.crl", secret);
    }

    // Only the crl subfolder is served; pki_ itself, with signer.key and stray.crl, lies outside
    // it.
    void start_serving() { start({"--pki", (pki_ / "crl").string()}); }

    static constexpr std::string_view secret = "SECRET key beside the lists";

    testing::TempFolder folder_;
    // Built from folder_, which is declared just above and is therefore constructed first.
    fs::path pki_ = folder_ / "pki";
    std::string list_;
};

// Each list comes back as application/pkix-crl with its exact length and bytes.
TEST_F(DemoPki, ServesEachListAsItIs) {
    start_serving();
    struct Case {
        const char* path;
        std::string_view body;
    };
    for (const auto& [path, body] : std::vector<Case>{
             {"/pki/issuing-ca.crl", list_},
             {"/pki/root-ca.crl", "root list"},
         }) {
        SCOPED_TRACE(path);
        auto answer = get(path);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Content-Type"), "application/pkix-crl");
        EXPECT_EQ(answer->get_header_value("Content-Length"), std::to_string(body.size()));
        EXPECT_TRUE(answer->body == body) << "the body differs from the file";
    }
    // A new list in the folder is served at once, as a revocation does it.
    testing::write_bytes(pki_ / "crl/root-ca.crl", std::string_view("renewed"));
    auto renewed = get("/pki/root-ca.crl");
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->body, "renewed");
}

// Only regular .crl files inside the folder are served: links leading out, a FIFO, a folder named
// like a list, other file types, traversal in any spelling, an empty stem, a trailing slash and an
// embedded NUL all answer 404 without the secret.
TEST_F(DemoPki, OnlyListsInsideTheFolder) {
    fs::create_symlink(pki_ / "stray.crl", pki_ / "crl/escape.crl");
    fs::create_symlink("../signer.key", pki_ / "crl/key.crl");
    ASSERT_EQ(mkfifo((pki_ / "crl/pipe.crl").c_str(), 0600), 0);
    fs::create_directories(pki_ / "crl/folder.crl");
    start_serving();
    for (const char* path : {
             "/pki/notes.txt",
             "/pki/missing.crl",
             "/pki/escape.crl",
             "/pki/key.crl",
             "/pki/pipe.crl",
             "/pki/folder.crl",
             "/pki/../stray.crl",
             "/pki/..%2fstray.crl",
             "/pki/%2e%2e%2fsigner.key",
             "/pki/%2E%2E/stray.crl",
             "/pki/.crl",
             "/pki/crl",
             "/pki/",
             "/pki/root-ca.crl/",
             "/pki/root-ca.crl%00.txt",
         }) {
        SCOPED_TRACE(path);
        auto answer = get(path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        EXPECT_EQ(answer->body.find("SECRET"), std::string::npos);
    }
}

// Without --pki no lists are served, and a folder that does not exist keeps the server from
// starting.
TEST_F(DemoPki, OnlyWithAFolderAndOnlyAnExistingOne) {
    start();
    auto answer = get("/pki/root-ca.crl");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);

    testing::DaemonProcess refused(
        {VT_DEMO_SERVER, "--port", "0", "--cert", certificate_->cert().string(), "--key",
         certificate_->key().string(), "--pki", (pki_ / "missing").string()},
        testing::DaemonProcess::Report::stdout_line, std::chrono::seconds(30));
    EXPECT_EQ(refused.line(), "");
}

}  // namespace
}  // namespace vt
