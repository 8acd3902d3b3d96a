// Linux adapter: the shell's own pages under their own scheme, answered by the core's
// BuiltinPages with its status, type and content security policy.
#pragma once

#include "platform/webview.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace vt {

// Serves the scheme in every webview of the context and marks it secure, so the built-in
// pages are a secure context like the web application. `pages` must outlive the context.
void register_builtin_scheme(WebKitWebContext* context, const BuiltinPages& pages);

}  // namespace vt
