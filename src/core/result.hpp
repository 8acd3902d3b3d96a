// Core: errors are values. A failure carries the message text the user or page sees;
// fixed code sets get their own enum classes in the modules that own them.
#pragma once

#include <cstdio>
#include <cstdlib>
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

[[nodiscard]] inline Status ok() {
    return {};
}

// For a step that fails only when the program itself is wrong (a table built at compile
// time, say): says what went wrong and stops at once, in every build.
inline void must_succeed(const Status& status, const char* what) {
    if (status) return;
    std::fprintf(stderr, "%s: %s\n", what, status.error().c_str());
    std::abort();
}

}  // namespace vt
