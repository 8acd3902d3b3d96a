/*
 * Queues posted callbacks under one mutex and runs them only when drain() is called, on the
 * caller's thread. try_post_to_main spends a budget set by end_loop_after and refuses once it is
 * spent, while post_to_main ignores the budget.
 */
#include "platform/sim/sim_host.hpp"

#include <utility>

namespace vt::sim {

void SimHost::post_to_main(std::function<void()> fn) {
    std::lock_guard<std::mutex> held(mutex_);
    queue_.push_back(std::move(fn));
}

bool SimHost::try_post_to_main(std::function<void()> fn) {
    std::lock_guard<std::mutex> held(mutex_);
    if (posts_left_) {
        // Unset means no limit; after end_loop_after(2) two posts succeed and the third returns
        // false.
        if (*posts_left_ == 0) return false;
        --*posts_left_;
    }
    queue_.push_back(std::move(fn));
    return true;
}

void SimHost::end_loop_after(std::size_t posts) {
    std::lock_guard<std::mutex> held(mutex_);
    posts_left_ = posts;
}

void SimHost::discard_pending() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> held(mutex_);
        // The dropped callbacks are destroyed when the function returns, after the lock is
        // released, so a destructor that posts cannot deadlock on the non-recursive mutex.
        dropped.swap(queue_);
    }
}

std::size_t SimHost::drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> held(mutex_);
            if (queue_.empty()) return ran;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs unlocked so the callback can post more work, which this same loop then picks up.
        next();
        ++ran;
    }
}

std::size_t SimHost::pending() {
    std::lock_guard<std::mutex> held(mutex_);
    return queue_.size();
}

}  // namespace vt::sim
