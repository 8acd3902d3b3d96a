// Demo server: the pages' report log. Every load, event, call and action outcome a demo
// page reports is kept here under a monotonic index, so tests and people can read "what
// happened since N" without missing or repeating an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vt::demo {

// What a page may report. Checked strictly: this log is what end-to-end tests read.
struct LogReport {
    std::string window;  // "main" or "heads"
    std::string kind;    // "load", "event", "call" or "action"
    std::string name;
    nlohmann::json detail;
    // When the page saw it: milliseconds since the Unix epoch, with a fraction.
    std::optional<double> at;
};

// Parses the body of POST /api/log.
Result<LogReport> parse_log_report(std::string_view body);

struct LogPage {
    std::uint64_t next = 0;
    std::vector<nlohmann::json> entries;
};

class LogStore {
public:
    explicit LogStore(std::size_t capacity);

    // Stores the report and returns the stored entry (with its "index").
    nlohmann::json append(LogReport report, std::string host);
    // Entries with index >= since that are still kept, oldest first; `next` is the index
    // the following entry will get.
    LogPage since(std::uint64_t since) const;

private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<nlohmann::json> entries_;
    std::uint64_t next_ = 0;
};

}  // namespace vt::demo
