// Port: background threads and sleeping. Thread bodies are thin loops around tick
// functions; in tests the sim runs them on demand and its sleep moves a manual clock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/result.hpp"

namespace vt {

class Threads {
public:
    virtual ~Threads() = default;
    // Starts a detached thread running body; fails when the thread cannot be created.
    [[nodiscard]] virtual Status spawn(std::string name, std::function<void()> body) = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

}  // namespace vt
