// Port: the operating system's news that the user left the session — the workstation
// locked, the session disconnected, the computer about to sleep — and their counterparts.
// The watch thread opens it, subscribes (retrying while the services are missing) and then
// runs its loop, which hands every change to the handler on that thread.
#pragma once

#include <chrono>
#include <functional>

#include "core/result.hpp"

namespace vt {

// A disconnected session counts as locked.
enum class SessionChange { lock, unlock, sleep, resume };

// How a wait for the services to become ready ended.
enum class ReadyWait {
    signalled,    // something appeared that may let the next subscription succeed
    timed_out,    // nothing happened within the time given
    unavailable,  // there is nothing to wait on; the caller pauses by itself
};

class SessionWatch {
public:
    using Handler = std::function<void(SessionChange)>;

    virtual ~SessionWatch() = default;
    // Sets up what the watch receives its news on (the thread's own event source).
    [[nodiscard]] virtual Status open() = 0;
    // Asks to be told of changes; fails while the services that report them are missing.
    [[nodiscard]] virtual Status subscribe() = 0;
    // Waits at most `at_most` for a sign that the services became ready.
    virtual ReadyWait wait_until_ready(std::chrono::nanoseconds at_most) = 0;
    // Receives changes and calls the handler for each, on the calling thread, until the
    // watch ends. A sleep is held back by the adapter until the handler has returned and
    // what it sent to the windows has reached them.
    virtual void run(const Handler& handler) = 0;
};

}  // namespace vt
