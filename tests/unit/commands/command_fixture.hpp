// A shell over the sim desktop with a dispatcher, and a recorder for the replies the
// page would receive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"
#include "platform/sim/sim_platform.hpp"
#include "state/shell_context.hpp"

namespace vt::testing {

inline std::string app_page(std::string_view path = "/app") {
    return std::string(config::web_origin) + std::string(path);
}

// What the page's promise settled with: the compact JSON of the value, or the error.
struct Settled {
    bool ok = false;
    std::string text;
    std::thread::id thread;
};

inline Settled settled(const CommandOutcome& outcome) {
    if (outcome) return {true, to_compact_json(*outcome), std::this_thread::get_id()};
    return {false, outcome.error(), std::this_thread::get_id()};
}

class Replies {
public:
    Reply reply() {
        return [this](CommandOutcome outcome) {
            std::lock_guard<std::mutex> held(mutex_);
            got_.push_back(settled(outcome));
            arrived_.notify_all();
        };
    }

    std::size_t count() {
        std::lock_guard<std::mutex> held(mutex_);
        return got_.size();
    }

    // Waits a generous while for the n-th reply (counting from 1) of a task command.
    std::optional<Settled> wait_for(std::size_t n) {
        std::unique_lock<std::mutex> held(mutex_);
        if (!arrived_.wait_for(held, std::chrono::seconds(10), [&] { return got_.size() >= n; })) {
            return std::nullopt;
        }
        return got_[n - 1];
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Settled> got_;
};

struct CommandFixture : ::testing::Test {
    sim::SimPlatform sim;
    std::unique_ptr<WorkerPool> pool = std::make_unique<WorkerPool>(2);
    ShellContext shell{sim.platform(), {}, {}, *pool, false, {}};
    Dispatcher dispatcher{shell};
    Replies replies;

    // Queued tasks still see the shell: the pool drains before anything else goes.
    ~CommandFixture() override { pool.reset(); }

    // A main-thread call from `label` on `url`; settles before dispatch returns. No
    // arguments stand for arguments the page could not write as JSON.
    Settled call(std::string_view name, std::optional<std::string_view> args,
                 WindowLabel label = WindowLabel::main, std::string url = app_page()) {
        std::optional<Settled> got;
        dispatcher.dispatch(name, args, Caller{label, std::move(url)},
                            [&](CommandOutcome outcome) { got = settled(outcome); });
        EXPECT_TRUE(got.has_value()) << name << " did not settle while it was handled";
        return got.value_or(Settled{false, "<no reply>", {}});
    }
};

}  // namespace vt::testing
