// Sim: a main-thread queue the test drains explicitly, so posted work runs exactly when
// the test says and on the test's own thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/host.hpp"

namespace vt::sim {

class SimHost final : public Host {
public:
    void post_to_main(std::function<void()> fn) override;
    // Refused once the loop is marked ended (end_loop_after), as a real loop refuses it.
    [[nodiscard]] bool try_post_to_main(std::function<void()> fn) override;
    // The loop ends after `posts` more successful try_post_to_main calls (0: at once).
    void end_loop_after(std::size_t posts);
    // Drops queued work without running it, as a loop that ends before it gets to it.
    void discard_pending();
    // Runs queued work, including work queued while draining; returns how many ran.
    std::size_t drain();
    std::size_t pending();

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::optional<std::size_t> posts_left_;
};

}  // namespace vt::sim
