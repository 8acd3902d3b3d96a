// Sim: a main-thread queue the test drains explicitly, so posted work runs exactly when
// the test says and on the test's own thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/host.hpp"

namespace vt::sim {

class SimHost final : public Host {
public:
    void post_to_main(std::function<void()> fn) override;
    // Runs queued work, including work queued while draining; returns how many ran.
    std::size_t drain();
    std::size_t pending();

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace vt::sim
