// Benchmarks over the e2e build: a sample is the time from the bench's wall clock, read
// just before it sends the signal, to the demo page's own reading of the wall clock first
// thing in its listener (the "at" of the event it logged).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "e2e_session.hpp"

namespace vt::bench {

inline double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The page's time of the first `event` with this detail `action` logged at or after `from`.
inline std::optional<double> page_event_time(e2e::E2eSession& session, std::uint64_t from,
                                             const std::string& event, const std::string& action) {
    std::optional<double> at;
    e2e::eventually(
        [&] {
            session.log_end();
            for (const auto& entry : session.entries()) {
                if (entry.value("index", std::uint64_t{0}) < from ||
                    entry.value("kind", "") != "event" || entry.value("name", "") != event)
                    continue;
                const auto& detail = entry["detail"];
                if (detail.is_object() && detail.value("action", "") == action &&
                    entry.contains("at") && entry["at"].is_number()) {
                    at = entry["at"].get<double>();
                    return true;
                }
            }
            return false;
        },
        e2e::step_limit, std::chrono::milliseconds(5));
    return at;
}

// Says why the bench stopped, with the session's logs when there is one; the exit status.
inline int fail_with(const char* program, const std::string& message,
                     e2e::E2eSession* session = nullptr) {
    std::fprintf(stderr, "%s: %s\n", program, message.c_str());
    if (session != nullptr) std::fprintf(stderr, "%s", session->output_tail().c_str());
    return 1;
}

}  // namespace vt::bench
