// Core: where time comes from. Tick functions take the time as a parameter; threads ask
// a Clock. Tests use ManualClock and never sleep.
#pragma once

#include <chrono>
#include <mutex>

namespace vt {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual MonoTime monotonic() = 0;
    virtual WallTime wall() = 0;
};

class SystemClock final : public Clock {
public:
    MonoTime monotonic() override { return std::chrono::steady_clock::now(); }
    WallTime wall() override { return std::chrono::system_clock::now(); }
};

// Starts at a fixed, arbitrary instant and moves only when told to.
class ManualClock final : public Clock {
public:
    MonoTime monotonic() override {
        std::lock_guard<std::mutex> held(mutex_);
        return mono_;
    }
    WallTime wall() override {
        std::lock_guard<std::mutex> held(mutex_);
        return wall_;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard<std::mutex> held(mutex_);
        mono_ += by;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    }
    // Moves only the wall clock, as when the user changes the system time.
    void set_wall(WallTime to) {
        std::lock_guard<std::mutex> held(mutex_);
        wall_ = to;
    }

private:
    std::mutex mutex_;
    MonoTime mono_{std::chrono::hours(1000)};
    WallTime wall_{std::chrono::seconds(1'800'000'000)};
};

}  // namespace vt
