// Sim: HTTP answers from a script, one per request in order, each request recorded. An
// answer is a status, an optional announced length and the body's chunks, or a failure
// after some chunks; the port's rules (https only unless plain http is allowed, which
// statuses have a body, the cap, the stop request) are kept exactly as an adapter keeps
// them. A refused address reaches no server, so it takes no scripted answer.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.hpp"

namespace vt::sim {

struct SimHttpReply {
    int status = 200;
    std::optional<std::uint64_t> announced_length;
    std::vector<std::string> chunks;
    // Ends the transfer after the chunks (a broken connection, a timeout).
    std::optional<HttpFailure> failure_after_chunks;
};

struct SimHttpRequest {
    std::string url;
    std::string user_agent;
    std::chrono::milliseconds timeout{0};
    std::uint64_t body_cap = 0;
    bool allow_plain_http = false;
};

class SimHttp final : public Http {
public:
    std::expected<HttpAnswer, HttpFailure> get(const HttpGet& request) override {
        SimHttpReply reply;
        {
            std::lock_guard<std::mutex> held(mutex_);
            requests_.push_back({request.url, request.user_agent, request.timeout, request.body_cap,
                                 request.allow_plain_http});
            if (!speaks_scheme_of(request) || script_.empty())
                return std::unexpected(HttpFailure::unreachable);
            reply = std::move(script_.front());
            script_.pop_front();
        }
        if (request.stop.stop_requested()) return std::unexpected(HttpFailure::cancelled);
        bool has_body = reply.status >= 200 && reply.status <= 299 && reply.status != 204;
        if (!has_body) return HttpAnswer{reply.status, 0};
        if (reply.announced_length && *reply.announced_length > request.body_cap)
            return std::unexpected(HttpFailure::too_large);
        std::uint64_t delivered = 0;
        for (const auto& chunk : reply.chunks) {
            if (request.stop.stop_requested()) return std::unexpected(HttpFailure::cancelled);
            if (delivered + chunk.size() > request.body_cap)
                return std::unexpected(HttpFailure::too_large);
            std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                                chunk.size());
            if (request.body_sink && !request.body_sink(bytes))
                return std::unexpected(HttpFailure::sink_refused);
            delivered += chunk.size();
        }
        if (reply.failure_after_chunks) return std::unexpected(*reply.failure_after_chunks);
        if (reply.announced_length && delivered != *reply.announced_length)
            return std::unexpected(HttpFailure::unreachable);
        return HttpAnswer{reply.status, delivered};
    }

    // --- test side ---
    void script(SimHttpReply reply) {
        std::lock_guard<std::mutex> held(mutex_);
        script_.push_back(std::move(reply));
    }
    std::vector<SimHttpRequest> requests() {
        std::lock_guard<std::mutex> held(mutex_);
        return requests_;
    }

private:
    static bool speaks_scheme_of(const HttpGet& request) {
        auto starts_with = [&](std::string_view scheme) {
            if (request.url.size() < scheme.size()) return false;
            for (std::size_t i = 0; i < scheme.size(); ++i) {
                const char c = request.url[i];
                if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i])
                    return false;
            }
            return true;
        };
        return starts_with("https://") || (request.allow_plain_http && starts_with("http://"));
    }

    std::mutex mutex_;
    std::deque<SimHttpReply> script_;
    std::vector<SimHttpRequest> requests_;
};

}  // namespace vt::sim
