// Port: the main thread's event loop. Work that touches windows, the tray or scripts is
// posted here from other threads.
#pragma once

#include <functional>

namespace vt {

class Host {
public:
    virtual ~Host() = default;
    // Queues fn to run on the main thread; callable from any thread, never blocks.
    virtual void post_to_main(std::function<void()> fn) = 0;
};

}  // namespace vt
