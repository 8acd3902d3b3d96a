// Demo server: the test-control actions. An end-to-end test queues an action for one
// window; the page in that window long-polls for it, runs it and reports the outcome to
// the log. Only a fixed set of actions exists: the server never hands a page script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace vt::demo {

struct QueuedAction {
    std::string window;     // which page runs it: "main" (the default) or "heads"
    nlohmann::json action;  // {"do": ..., ...} as the page receives it, without "id"
};

// Parses and checks the body of POST /api/actions.
Result<QueuedAction> parse_action(std::string_view body);

class ActionQueue {
public:
    // Queues the action and returns its id (also put into the action as "id").
    std::uint64_t push(QueuedAction queued);

    // Waits up to `limit` for the next action of `window` and takes it. A later poll for
    // the same window supersedes a waiting one, which then returns nothing: a page that
    // reloaded while its poll was pending must not have its successor's action swallowed
    // by a connection nobody reads any more.
    //
    // An action stays in flight until the page reports it (`acknowledge`): a poll answered
    // just after its page went away (a navigation that stopped the page's requests, a
    // shell that exited) leaves the action unreported, and the window's next poll gets it
    // again. A page polls again only after reporting what it ran, so a live page never
    // runs one action twice.
    std::optional<nlohmann::json> take(const std::string& window, std::chrono::milliseconds limit);

    // The page reported the action with this id: it is no longer in flight.
    void acknowledge(std::uint64_t id);

    // Wakes every waiting poll, which returns nothing; later polls return at once.
    void stop();

private:
    struct Lane {
        std::deque<nlohmann::json> actions;
        std::optional<nlohmann::json> in_flight;  // handed to a poll, not yet reported
        std::uint64_t poll_generation = 0;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Lane> lanes_;
    std::uint64_t next_id_ = 1;
    bool stopped_ = false;
};

}  // namespace vt::demo
