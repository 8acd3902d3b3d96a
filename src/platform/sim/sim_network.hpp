// Sim: connection attempts answered from a script, one answer per attempt, each attempt
// recorded. When the script runs out every further attempt gets `unscripted_answer`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network.hpp"

namespace vt::sim {

struct NetworkAttempt {
    std::string host;
    std::uint16_t port = 0;
    std::chrono::milliseconds timeout_each{0};
    bool operator==(const NetworkAttempt&) const = default;
};

class SimNetworkProbe final : public NetworkProbe {
public:
    bool try_connect(std::string_view host, std::uint16_t port,
                     std::chrono::milliseconds timeout_each) override {
        std::function<void(std::size_t)> hook;
        bool answer = false;
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> held(mutex_);
            index = attempts_.size();
            attempts_.push_back({std::string(host), port, timeout_each});
            answer = unscripted_answer;
            if (!script_.empty()) {
                answer = script_.front();
                script_.pop_front();
            }
            hook = on_attempt;
        }
        // Outside the lock: the hook may act as the world does meanwhile (a page sets a
        // status, the user reloads the page) and may call back into this sim.
        if (hook) hook(index);
        return answer;
    }

    // --- test side ---
    // Answers for the next attempts, in order (true: the host accepted the connection).
    void script(std::initializer_list<bool> answers) {
        std::lock_guard<std::mutex> held(mutex_);
        script_.insert(script_.end(), answers.begin(), answers.end());
    }
    std::vector<NetworkAttempt> attempts() {
        std::lock_guard<std::mutex> held(mutex_);
        return attempts_;
    }

    bool unscripted_answer = true;
    // Called during each attempt with its index (0 for the first).
    std::function<void(std::size_t)> on_attempt;

private:
    std::mutex mutex_;
    std::deque<bool> script_;
    std::vector<NetworkAttempt> attempts_;
};

}  // namespace vt::sim
