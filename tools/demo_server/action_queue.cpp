/*
 * Checks a test's action requests and keeps one queue per window of checked actions for that
 * window's page to long-poll. parse_action turns a POST body into a QueuedAction whose JSON holds
 * only the fields its kind of action uses. push stamps an id and appends the action to its
 * window's lane. take hands the lane's front action to the newest poll and keeps it in flight
 * until acknowledge clears it by id, and stop releases every waiter. All queue state sits behind
 * one mutex, and each change notifies the one condition variable that every poll waits on.
 */
#include "action_queue.hpp"

#include <utility>

namespace vt::demo {

namespace {

// Fails when the key is absent, holds a non-string such as 5, or holds an empty string.
Status require_string(const nlohmann::json& action, const char* key) {
    auto value = action.find(key);
    if (value == action.end() || !value->is_string() ||
        value->get_ref<const std::string&>().empty())
        return fail(std::string("\"") + key + "\" must be a non-empty string");
    return ok();
}

}  // namespace

Result<QueuedAction> parse_action(std::string_view body) {
    // With exceptions turned off by the false argument, malformed input yields a discarded value
    // instead of throwing.
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return fail("body is not JSON");
    if (!json.is_object()) return fail("body must be a JSON object");
    // Starts from the default window. Only fields copied below reach the action, so unknown keys
    // in the body are dropped.
    QueuedAction queued{.window = "main", .action = nlohmann::json::object()};
    if (auto window = json.find("window"); window != json.end()) {
        if (!window->is_string() || (*window != "main" && *window != "heads"))
            return fail(R"("window" must be "main" or "heads")");
        queued.window = window->get<std::string>();
    }
    auto kind = json.find("do");
    if (kind == json.end() || !kind->is_string()) return fail(R"("do" must be a string)");
    const std::string what = kind->get<std::string>();
    queued.action["do"] = what;
    if (what == "invoke" || what == "frame_invoke") {
        if (auto named = require_string(json, "name"); !named) return fail(named.error());
        queued.action["name"] = json["name"];
        auto args = json.find("args");
        if (args != json.end() && !args->is_null() && !args->is_object())
            return fail(R"("args" must be an object)");
        // A missing or null "args" becomes {}, so these two kinds of action always carry an
        // object.
        queued.action["args"] =
            args == json.end() || args->is_null() ? nlohmann::json::object() : *args;
    } else if (what == "open_window" || what == "navigate") {
        if (auto url = require_string(json, "url"); !url) return fail(url.error());
        queued.action["url"] = json["url"];
    } else if (what == "sign_in") {
        if (auto named = require_string(json, "name"); !named) return fail(named.error());
        queued.action["name"] = json["name"];
    } else if (what == "cookie") {
        if (auto set = json.find("set"); set != json.end()) {
            if (!set->is_string()) return fail(R"("set" must be a string)");
            queued.action["set"] = *set;
        }
    } else if (what == "reload") {
        if (auto after = json.find("after"); after != json.end()) {
            // is_number_unsigned rejects negatives and fractions: 1500 passes, while -1, 2.5 and
            // 60001 fail.
            if (!after->is_number_unsigned() || after->get<std::uint64_t>() > 60000)
                return fail(R"("after" must be a number of milliseconds up to 60000)");
            queued.action["after"] = *after;
        }
    } else if (what != "sign_out") {
        return fail(R"("do" must be one of "invoke", "frame_invoke", "open_window", "navigate", )"
                    R"("reload", "sign_in", "sign_out", "cookie")");
    }
    return queued;
}

std::uint64_t ActionQueue::push(QueuedAction queued) {
    std::uint64_t id = 0;
    {
        std::lock_guard held(mutex_);
        // Ids start at 1 and rise by one per push across all windows, so acknowledge's default of
        // 0 for a report without an id matches no action.
        id = next_id_++;
        queued.action["id"] = id;
        // operator[] creates the window's lane on first use.
        lanes_[queued.window].actions.push_back(std::move(queued.action));
    }
    changed_.notify_all();
    return id;
}

std::optional<nlohmann::json> ActionQueue::take(const std::string& window,
                                                std::chrono::milliseconds limit) {
    std::unique_lock held(mutex_);
    Lane& lane = lanes_[window];
    // Each poll claims a fresh generation, so any earlier waiter for this window sees a changed
    // number, wakes and returns nothing.
    const std::uint64_t generation = ++lane.poll_generation;
    changed_.notify_all();  // an older poll of this window steps aside
    // The predicate also guards against spurious wakeups. At the deadline wait_for returns the
    // predicate's value, so an action that arrived just in time still counts as ready.
    bool ready = changed_.wait_for(held, limit, [&] {
        return stopped_ || lane.poll_generation != generation || lane.in_flight ||
               !lane.actions.empty();
    });
    if (!ready || stopped_ || lane.poll_generation != generation) return std::nullopt;
    // An in-flight action that was never reported is handed out again instead of the next queued
    // one, so the lane advances only after acknowledge.
    if (!lane.in_flight) {
        lane.in_flight = std::move(lane.actions.front());
        lane.actions.pop_front();
    }
    return *lane.in_flight;
}

void ActionQueue::acknowledge(std::uint64_t id) {
    {
        std::lock_guard held(mutex_);
        // Every lane is scanned because an id alone does not say which window it went to.
        for (auto& [window, lane] : lanes_) {
            if (lane.in_flight && lane.in_flight->value("id", std::uint64_t{0}) == id)
                lane.in_flight.reset();
        }
    }
    changed_.notify_all();
}

void ActionQueue::stop() {
    {
        std::lock_guard held(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

}  // namespace vt::demo
