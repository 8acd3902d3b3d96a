// Port: HTTPS GET for the updater (the manifest, the installer and revocation lists). The
// body reaches the caller chunk by chunk as it arrives, so a 200 MiB installer is never held
// whole; the body cap, the whole-request timeout and cancellation are enforced here, because
// only the adapter sees the announced length, the connection and the clock of the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

namespace vt {

struct HttpGet {
    std::string url;
    std::string user_agent;
    // The whole request: name resolution, connection, TLS, request and body together.
    std::chrono::milliseconds timeout{30'000};
    // The most body bytes the caller accepts.
    std::uint64_t body_cap = 0;
    // Receives the body in order as it arrives; returning false stops the transfer. May be
    // empty when the caller only needs the status.
    std::function<bool(std::span<const std::uint8_t>)> body_sink;
    // A stop request (from any thread) ends the transfer promptly.
    std::stop_token stop;
    // Speak plain http as well as https, for the address and its redirects. Only for a body
    // that proves itself whatever carried it (a signed certificate revocation list, whose
    // distribution points are http by custom); everything else stays on https.
    bool allow_plain_http = false;
};

struct HttpAnswer {
    int status = 0;                // the final response's status
    std::uint64_t body_bytes = 0;  // bytes handed to the sink
};

enum class HttpFailure : std::uint8_t {
    unreachable,   // name resolution, connection, TLS, a refused redirect, a broken transfer
    timed_out,     // the whole-request timeout passed
    too_large,     // the body is announced, or grows, past body_cap
    cancelled,     // stop was requested
    sink_refused,  // the body sink returned false
};

constexpr std::string_view to_string(HttpFailure failure) {
    switch (failure) {
        case HttpFailure::unreachable:
            return "unreachable";
        case HttpFailure::timed_out:
            return "timed-out";
        case HttpFailure::too_large:
            return "too-large";
        case HttpFailure::cancelled:
            return "cancelled";
        case HttpFailure::sink_refused:
            return "sink-refused";
    }
    return "unreachable";
}

class Http {
public:
    virtual ~Http() = default;
    // GET with the request's User-Agent and "Accept: */*". Only https is spoken, redirects
    // included, unless the request allows plain http too. What every adapter guarantees:
    //  - only a final status from 200 to 299 other than 204 has its body read; any other
    //    status is the answer at once, with nothing handed to the sink;
    //  - a Content-Length above body_cap ends the request with too_large before any body
    //    byte is handed over; without one, the chunk that would take the total past
    //    body_cap is not handed over and the request ends with too_large;
    //  - a body cut short of its announced length is unreachable.
    // Blocks the calling thread for up to the timeout: never call it on the main thread.
    virtual std::expected<HttpAnswer, HttpFailure> get(const HttpGet& request) = 0;
};

}  // namespace vt
