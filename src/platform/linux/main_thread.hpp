// Linux adapters: "the main thread" is the thread that runs the default GLib main context.
// GTK and WebKit may only be touched there; other threads post work to it, and when they
// need an answer they wait for it, giving up once the loop has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vt {

// A function on its way to the main context from another thread. GLib's own lock orders the
// hand-over, but ThreadSanitizer cannot see that lock (GLib is not built with it) and takes
// the function's construction on one thread and its call on the other for a race. Storing
// with release when it is posted and loading with acquire before it runs states the same
// order in the language's terms, so a real race in what the function captured is still
// reported.
class PostedFunction {
public:
    explicit PostedFunction(std::function<void()> fn) : fn_(std::move(fn)) {
        posted_.store(true, std::memory_order_release);
    }

    void operator()() {
        (void)posted_.load(std::memory_order_acquire);
        fn_();
    }

private:
    std::function<void()> fn_;
    std::atomic<bool> posted_{false};
};

class MainThread {
public:
    // The calling thread becomes the main thread.
    MainThread() : id_(std::this_thread::get_id()) {}

    bool is_current() const { return std::this_thread::get_id() == id_; }

    // Queues fn on the default main context. Never runs it inline, so work posted from
    // one thread runs in the order posted.
    void post(std::function<void()> fn);

    // Runs fn on the main thread and returns its value: at once when called there,
    // otherwise by posting it and waiting. None when the loop ended before fn ran.
    template <class Fn>
    auto call(Fn fn) -> std::optional<std::invoke_result_t<Fn&>> {
        using T = std::invoke_result_t<Fn&>;
        if (is_current()) return fn();
        if (stopped()) return std::nullopt;
        struct Pending {
            std::mutex mutex;
            std::condition_variable done_cv;
            std::optional<T> value;
            bool abandoned = false;
        };
        auto pending = std::make_shared<Pending>();
        post([pending, fn = std::move(fn)]() mutable {
            // Run under the lock, so a caller cannot give up while fn uses what it lent.
            std::lock_guard<std::mutex> held(pending->mutex);
            if (pending->abandoned) return;
            pending->value.emplace(fn());
            pending->done_cv.notify_all();
        });
        std::unique_lock<std::mutex> held(pending->mutex);
        // The loop may end while we wait (exit); the short period lets us notice that
        // without the loop having to wake every waiter.
        while (!pending->value && !stopped()) {
            pending->done_cv.wait_for(held, std::chrono::milliseconds(50));
        }
        if (!pending->value) pending->abandoned = true;
        return std::move(pending->value);
    }

    // The loop has ended or is about to: callers stop waiting for it.
    void stop() { stopped_->store(true); }
    bool stopped() const { return stopped_->load(); }

private:
    std::thread::id id_;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vt
