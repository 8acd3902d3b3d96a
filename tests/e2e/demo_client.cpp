#include "demo_client.hpp"

#include <httplib.h>

#include <string>

namespace vt::e2e {

namespace {

// what prefixes every error. A failed transport reports the httplib error name, and a non-200
// answer carries its status and body. Parsing runs with exceptions off, so bad JSON comes back as
// a discarded value instead of a throw, and a JSON array or number also counts as bad.
Result<nlohmann::json> json_body(const httplib::Result& response, const std::string& what) {
    if (!response) return fail(what + ": no answer (" + httplib::to_string(response.error()) + ")");
    if (response->status != 200)
        return fail(what + ": status " + std::to_string(response->status) + " " + response->body);
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return fail(what + ": answer is not a JSON object");
    return body;
}

}  // namespace

DemoClient::DemoClient(int port, std::optional<int> proxy_port)
    : client_(std::make_unique<httplib::SSLClient>("127.0.0.1", port)) {
    if (proxy_port) client_->set_proxy("127.0.0.1", *proxy_port);
    // The test's own server, on loopback inside the test's private network namespace,
    // with a certificate the test has just made.
    client_->enable_server_certificate_verification(false);
    // A stalled server gets 5 s to accept and 10 s per read, and after that the request fails with
    // an error instead of hanging the test.
    client_->set_connection_timeout(std::chrono::seconds(5));
    client_->set_read_timeout(std::chrono::seconds(10));
}

DemoClient::~DemoClient() = default;

Result<LogPage> DemoClient::log(std::uint64_t since) {
    auto body = json_body(client_->Get("/api/log?since=" + std::to_string(since)), "GET /api/log");
    if (!body) return fail(body.error());
    auto next = body->find("next");
    auto entries = body->find("entries");
    // Both fields are required, and next must be an unsigned JSON number, so a negative or
    // fractional next is refused rather than converted.
    if (next == body->end() || !next->is_number_unsigned() || entries == body->end() ||
        !entries->is_array())
        return fail("GET /api/log: answer without next and entries");
    LogPage page;
    page.next = next->get<std::uint64_t>();
    // Entries are copied as the server sent them, with no check of what each element holds.
    for (auto& entry : *entries) page.entries.push_back(entry);
    return page;
}

Result<std::uint64_t> DemoClient::post_action(const nlohmann::json& action) {
    auto body = json_body(client_->Post("/api/actions", action.dump(), "application/json"),
                          "POST /api/actions");
    if (!body) return fail(body.error());
    auto id = body->find("id");
    if (id == body->end() || !id->is_number_unsigned())
        return fail("POST /api/actions: answer without an id");
    return id->get<std::uint64_t>();
}

Status DemoClient::open_updates() {
    auto body = json_body(client_->Post("/api/updates/open", "{}", "application/json"),
                          "POST /api/updates/open");
    // Only a 200 status with an object body counts, and the body's contents are not read.
    if (!body) return fail(body.error());
    return ok();
}

}  // namespace vt::e2e
