// Linux adapter: detached, named threads (the name shows in ps and debuggers) and real
// sleeping.
#pragma once

#include "platform/threads.hpp"

namespace vt {

class LinuxThreads final : public Threads {
public:
    [[nodiscard]] Status spawn(std::string name, std::function<void()> body) override;
    void sleep_for(std::chrono::nanoseconds duration) override;
};

}  // namespace vt
