// Linux adapter: the built-in pages' own scheme. "vellumtide://localhost/<file>" serves the
// embedded offline page, its script and its style sheet with their content security
// policy; any other path is a 404 and any other host is refused outright.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace vt {

struct BuiltinResponse {
    unsigned status = 200;
    std::string reason;        // "OK", "Not Found"
    std::string content_type;  // with its charset
    std::string csp;           // Content-Security-Policy
    std::string body;
};

// What a request for this URL gets. Fails (the load fails, nothing is served) for a URL
// that does not parse, is not of the built-in scheme or names another host.
Result<BuiltinResponse> serve_builtin(std::string_view url);

// Serves the scheme in every webview of the context and marks it secure, so the offline
// page is a secure context like the web application.
void register_builtin_scheme(WebKitWebContext* context);

}  // namespace vt
