// State: the chat heads overlay's process-wide record (placement, reload back-off, the
// main-window-in-front samples, the user's setting) and what resets with its window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/clock.hpp"

namespace vt {

// Native window handles are opaque words published once; 0 means none.
using NativeHandle = std::uintptr_t;

enum class HeadsSetting : std::uint8_t { unset, off, on };
enum class HeadsShown : std::uint8_t { unknown, hidden, shown };

struct Frame {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Frame&) const = default;
};

struct HeadsRecord {
    std::optional<Frame> frame;
    bool reload_pending = false;
    std::uint64_t load_count_at_reload = 0;
    std::chrono::milliseconds reload_backoff{5000};
    std::optional<MonoTime> next_reload_at;
    bool main_left_app = true;
    std::optional<std::filesystem::path> settings_path;
    bool main_in_front_raw = false;
    bool main_in_front_settled = false;
    std::optional<MonoTime> raw_since;
    NativeHandle previous_foreground = 0;
    bool available = false;
    bool focused = false;
    HeadsSetting setting = HeadsSetting::unset;
    HeadsShown shown = HeadsShown::unknown;
};

}  // namespace vt
