// End-to-end support: the test's side of the demo server — reading the log the demo pages
// report to, and queueing test-control actions for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace httplib {
class SSLClient;
}

namespace vt::e2e {

struct LogPage {
    std::uint64_t next = 0;
    std::vector<nlohmann::json> entries;
};

class DemoClient {
public:
    // Through the HTTP proxy on 127.0.0.1:proxy_port when one is given.
    explicit DemoClient(int port, std::optional<int> proxy_port = std::nullopt);
    ~DemoClient();
    DemoClient(const DemoClient&) = delete;
    DemoClient& operator=(const DemoClient&) = delete;

    // Entries with index >= since; an error when the server does not answer properly.
    Result<LogPage> log(std::uint64_t since);
    // Queues an action ({"do": ...}) and returns the id the page will report it under.
    Result<std::uint64_t> post_action(const nlohmann::json& action);
    // Lets a held update channel answer.
    Status open_updates();

private:
    std::unique_ptr<httplib::SSLClient> client_;
};

}  // namespace vt::e2e
