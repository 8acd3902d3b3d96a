// Port: how long the user has left the keyboard and mouse alone.
#pragma once

#include <chrono>
#include <optional>

namespace vt {

class IdleTime {
public:
    virtual ~IdleTime() = default;
    // Milliseconds since the last user input; none when the desktop cannot tell.
    virtual std::optional<std::chrono::milliseconds> since_last_input() = 0;
};

}  // namespace vt
