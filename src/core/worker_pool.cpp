/*
 * Runs posted tasks on a fixed set of threads sharing one queue under one mutex. post appends a
 * task and wakes one worker; each worker pops from the front and runs the task outside the lock.
 * The destructor sets stopping_, wakes every worker and joins them, and workers only exit once the
 * queue is empty.
 */
#include "core/worker_pool.hpp"

#include <utility>

namespace vt {

WorkerPool::WorkerPool(std::size_t workers) {
    // Zero is raised to one so that posted tasks always have a thread to run them.
    if (workers == 0) workers = 1;
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> held(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

bool WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> held(mutex_);
            wake_.wait(held, [this] { return stopping_ || !tasks_.empty(); });
            // A worker exits only when woken with an empty queue, which the predicate allows only
            // once stopping_ is set.
            if (tasks_.empty()) return;  // stopping and drained
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace vt
