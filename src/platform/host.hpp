// Port: the main thread's event loop. Work that touches windows, the tray or scripts is
// posted here from other threads.
#pragma once

#include <functional>
#include <utility>

namespace vt {

class Host {
public:
    virtual ~Host() = default;
    // Queues fn to run on the main thread; callable from any thread, never blocks.
    virtual void post_to_main(std::function<void()> fn) = 0;
    // The same for a sender that must stop once nobody runs its work: false when the event
    // loop has ended and fn will never run. A loop that runs until the process ends can
    // keep this default.
    [[nodiscard]] virtual bool try_post_to_main(std::function<void()> fn) {
        post_to_main(std::move(fn));
        return true;
    }
};

}  // namespace vt
