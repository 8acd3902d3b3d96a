// Core: a value that can only be reached while its own mutex is held. Every shared
// section of the shell's state lives in one of these so no field is touched unlocked.
#pragma once

#include <mutex>
#include <utility>

namespace vt {

template <class T>
class Guarded {
public:
    // A held lock plus access to the value; the lock ends with the handle.
    class Handle {
    public:
        Handle(std::mutex& m, T& value) : lock_(m), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Handle lock() { return Handle(mutex_, value_); }

    // Runs fn with the value under the lock and returns what fn returns.
    template <class Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard<std::mutex> held(mutex_);
        return std::forward<Fn>(fn)(value_);
    }

    // A copy taken under the lock, for readers that must not hold it while they work.
    T snapshot() {
        std::lock_guard<std::mutex> held(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace vt
