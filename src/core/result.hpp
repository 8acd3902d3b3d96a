// Core: errors are values. A failure carries the message text the user or page sees;
// fixed code sets get their own enum classes in the modules that own them.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vt {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

inline Status ok() {
    return {};
}

}  // namespace vt
