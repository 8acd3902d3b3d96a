/*
 * Checks the JSON a demo page posts and keeps each accepted report in a bounded log.
 * parse_log_report turns the body into a LogReport, LogStore::append stamps it with the next index
 * and the sender's host, and LogStore::since hands back what is still kept from some index on.
 * Both LogStore methods hold one mutex. Once more than capacity entries are kept, the oldest drop
 * out, so the kept indices stay consecutive but may no longer start at zero.
 */
#include "log_store.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vt::demo {

namespace {

constexpr std::array<std::string_view, 2> windows{"main", "heads"};
// The five accepted values of "kind"; parse_log_report refuses any other string.
constexpr std::array<std::string_view, 5> kinds{"load", "event", "call", "action", "region"};

template <std::size_t N>
bool one_of(const std::string& value, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

Result<LogReport> parse_log_report(std::string_view body) {
    // The non-throwing parse: a malformed body gives a discarded value instead of an exception.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return fail("body is not JSON");
    if (!json.is_object()) return fail("body must be a JSON object");
    LogReport report;
    auto window = json.find("window");
    if (window == json.end() || !window->is_string() ||
        !one_of(window->get<std::string>(), windows))
        return fail(R"("window" must be "main" or "heads")");
    report.window = window->get<std::string>();
    auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string() || !one_of(kind->get<std::string>(), kinds))
        return fail(R"("kind" must be "load", "event", "call", "action" or "region")");
    report.kind = kind->get<std::string>();
    // A missing or null "name" leaves the name empty; only a value that is neither null nor a
    // string is an error.
    if (auto name = json.find("name"); name != json.end() && !name->is_null()) {
        if (!name->is_string()) return fail(R"("name" must be a string)");
        report.name = name->get<std::string>();
    }
    // "detail" is taken as any JSON value, null included, without further checks.
    if (auto detail = json.find("detail"); detail != json.end()) report.detail = *detail;
    if (auto at = json.find("at"); at != json.end() && !at->is_null()) {
        // nlohmann keeps only finite numbers; NaN and infinities never parse.
        if (!at->is_number() || at->get<double>() < 0)
            return fail(R"("at" must be a non-negative number)");
        report.at = at->get<double>();
    }
    return report;
}

// A capacity of zero is raised to one, so the latest entry is always kept.
LogStore::LogStore(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

nlohmann::json LogStore::append(LogReport report, std::string host) {
    std::lock_guard held(mutex_);
    nlohmann::json entry = {{"index", next_},
                            {"window", std::move(report.window)},
                            {"kind", std::move(report.kind)},
                            {"name", std::move(report.name)},
                            {"detail", std::move(report.detail)},
                            {"host", std::move(host)}};
    // "at" is added only when reported, so an entry without it has no such key rather than a null.
    if (report.at) entry["at"] = *report.at;
    ++next_;
    entries_.push_back(entry);
    while (entries_.size() > capacity_) entries_.pop_front();
    return entry;
}

LogPage LogStore::since(std::uint64_t since) const {
    std::lock_guard held(mutex_);
    LogPage page;
    page.next = next_;
    // The index of the oldest entry still kept: with capacity 3 after five appends, next_ is 5,
    // three entries are kept and first is 2.
    std::uint64_t first = next_ - entries_.size();
    // Nothing has that index yet: the page is empty but still carries next, so a caller can poll
    // again from it.
    if (since >= next_) return page;
    // Asking from before first starts at the oldest kept entry: in that example since 0 returns
    // entries 2 to 4, and since 4 skips two and returns only entry 4.
    auto skip = since > first ? since - first : 0;
    for (auto at = entries_.begin() + static_cast<std::ptrdiff_t>(skip); at != entries_.end(); ++at)
        page.entries.push_back(*at);
    return page;
}

}  // namespace vt::demo
