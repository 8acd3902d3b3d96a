// App: the built-in pages as the webview serves them: the embedded offline page, its
// script and its style sheet at "vellumtide://localhost/<file>" with their content
// security policy; any other path is a 404 and any other host is refused outright.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "platform/webview.hpp"

namespace vt {

// What a request for this URL gets. Fails (the load fails, nothing is served) for a URL
// that does not parse, is not of the built-in scheme or names another host.
[[nodiscard]] Result<BuiltinResponse> serve_builtin(std::string_view url);

// The built-in scheme with serve_builtin, for the webview.
BuiltinPages builtin_pages();

}  // namespace vt
