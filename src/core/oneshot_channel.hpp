// Core: a one-shot channel. Producers send at most one value between them; one waiter
// receives it or gives up at a deadline. Either end may go away first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace vt {

template <class T>
class OneShotChannel {
public:
    // Keeps only the first value; false when one was sent already or the channel closed.
    bool send(T value) {
        {
            std::lock_guard<std::mutex> held(mutex_);
            if (value_ || closed_) return false;
            value_ = std::move(value);
        }
        arrived_.notify_all();
        return true;
    }
    // The sending end went away: a waiter stops waiting, with the value if one came.
    void close() {
        {
            std::lock_guard<std::mutex> held(mutex_);
            closed_ = true;
        }
        arrived_.notify_all();
    }
    // The value, or none when the deadline passed or the channel closed without one.
    std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> held(mutex_);
        arrived_.wait_until(held, deadline, [this] { return value_.has_value() || closed_; });
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<T> value_;
    bool closed_ = false;
};

}  // namespace vt
