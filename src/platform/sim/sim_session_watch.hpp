// Sim: a session watch the test scripts — results for the attempts to open and subscribe,
// how a wait for readiness ends and how long it takes (on the manual clock), and the
// changes the loop hands over before it ends. Every call is reported to `spy` first, so a
// test can look at the shell's state at that moment.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "platform/session_watch.hpp"

namespace vt::sim {

class SimSessionWatch final : public SessionWatch {
public:
    explicit SimSessionWatch(ManualClock& clock) : clock_(clock) {}

    [[nodiscard]] Status open() override {
        if (spy) spy("open");
        return next(open_results);
    }
    [[nodiscard]] Status subscribe() override {
        if (spy) spy("subscribe");
        return next(subscribe_results);
    }
    ReadyWait wait_until_ready(std::chrono::nanoseconds at_most) override {
        if (spy) spy("wait");
        waits.push_back(at_most);
        ReadyWait result = ready_results.empty() ? ReadyWait::unavailable : ready_results.front();
        if (!ready_results.empty()) ready_results.pop_front();
        if (result == ReadyWait::timed_out) clock_.advance(at_most);
        if (result == ReadyWait::signalled) clock_.advance(signal_after);
        return result;
    }
    void run(const Handler& handler) override {
        if (spy) spy("run");
        for (SessionChange change : changes) handler(change);
    }

    // Consumed one per attempt; an empty list means success.
    std::deque<Status> open_results;
    std::deque<Status> subscribe_results;
    // Consumed one per wait; an empty list means there is nothing to wait on.
    std::deque<ReadyWait> ready_results;
    // How long a signalled wait took.
    std::chrono::nanoseconds signal_after{0};
    // Handed to the handler by run(), in order, before the loop ends.
    std::vector<SessionChange> changes;
    std::function<void(std::string_view call)> spy;
    // The limit of every wait, in order.
    std::vector<std::chrono::nanoseconds> waits;

private:
    static Status next(std::deque<Status>& results) {
        if (results.empty()) return ok();
        Status result = std::move(results.front());
        results.pop_front();
        return result;
    }

    ManualClock& clock_;
};

}  // namespace vt::sim
