// Sim: spawned bodies are kept, not run, until the test runs them; sleeping advances the
// manual clock instead of waiting, so a thread loop runs to its end at once.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "platform/threads.hpp"

namespace vt::sim {

class SimThreads final : public Threads {
public:
    explicit SimThreads(ManualClock& clock) : clock_(clock) {}

    [[nodiscard]] Status spawn(std::string name, std::function<void()> body) override {
        std::lock_guard<std::mutex> held(mutex_);
        if (fail_spawn) return fail("thread could not be started");
        names_.push_back(name);
        pending_.emplace_back(std::move(name), std::move(body));
        return ok();
    }
    void sleep_for(std::chrono::nanoseconds duration) override { clock_.advance(duration); }

    // Names of every thread spawned, in order.
    std::vector<std::string> spawned() {
        std::lock_guard<std::mutex> held(mutex_);
        return names_;
    }
    // Runs the oldest waiting body with this name to completion; false if none waits.
    bool run(const std::string& name) {
        std::function<void()> body;
        {
            std::lock_guard<std::mutex> held(mutex_);
            for (auto it = pending_.begin(); it != pending_.end(); ++it) {
                if (it->first != name) continue;
                body = std::move(it->second);
                pending_.erase(it);
                break;
            }
        }
        if (!body) return false;
        body();
        return true;
    }

    bool fail_spawn = false;

private:
    ManualClock& clock_;
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::deque<std::pair<std::string, std::function<void()>>> pending_;
};

}  // namespace vt::sim
