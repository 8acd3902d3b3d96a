// The two contents the settings saver alternates between. Both are large enough that a
// single write of either is not atomic by accident, and of different lengths so that a
// mixture of the two can never pass for either.
#pragma once

#include <cstddef>
#include <string>

namespace vt::testing {

inline std::string saver_content(int which) {
    const std::size_t fill = 256 * 1024 + (which == 0 ? 0 : 17);
    std::string text = "{\"fill\":\"";
    text.append(fill, which == 0 ? 'a' : 'b');
    text.append("\"}");
    return text;
}

}  // namespace vt::testing
