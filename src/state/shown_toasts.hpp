// State: the process-wide list of message toasts the desktop is showing for us, oldest
// first. Holding a toast's object is what lets it be hidden later and keeps its click
// handler working.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "platform/toasts.hpp"

namespace vt {

struct ShownToastList {
    std::deque<std::pair<std::int32_t, std::shared_ptr<ShownToast>>> pairs;
};

}  // namespace vt
