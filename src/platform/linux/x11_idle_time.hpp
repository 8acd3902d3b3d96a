// Linux adapter: the time since the last keyboard or mouse input, from the X server's
// screen-saver extension, on an X connection of its own.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/idle_time.hpp"

struct _XDisplay;

namespace vt {

class X11IdleTime final : public IdleTime {
public:
    // display_name: an X display such as ":1"; empty means $DISPLAY.
    explicit X11IdleTime(const std::string& display_name = {});
    ~X11IdleTime() override;
    X11IdleTime(const X11IdleTime&) = delete;
    X11IdleTime& operator=(const X11IdleTime&) = delete;

    // Whether the display could be opened and has the extension.
    [[nodiscard]] Status connected() const;

    // Any thread; the connection is used by one caller at a time.
    std::optional<std::chrono::milliseconds> since_last_input() override;

private:
    std::mutex mutex_;
    _XDisplay* display_ = nullptr;
    std::string problem_;
};

}  // namespace vt
