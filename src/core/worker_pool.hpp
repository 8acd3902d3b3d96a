// Core: the shell's task runtime, a fixed set of worker threads taking tasks in order of
// arrival. Commands that may block (file saves, capture waits) run here, off the main thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vt {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t workers);
    // Runs every task already posted, then stops the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task. Returns false once the pool is stopping; the task is then dropped.
    bool post(std::function<void()> task);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace vt
