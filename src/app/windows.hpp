// App: the two windows — what they are created with and the webview handlers that keep
// them on the web application (navigation policy, the microphone rule, the built-in page's
// retry signal).
#pragma once

#include <string_view>

#include "platform/webview.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::string_view main_window_title = "Vellumtide Talk";
inline constexpr std::string_view heads_window_title = "Vellumtide Talk chat heads";

// The Edge WebView2 switches the Windows build passes to both webviews. WebKitGTK has no
// meaning for them; its adapter applies the same intent (autoplay without a gesture) with
// its own settings.
inline constexpr std::string_view webview2_browser_arguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--autoplay-policy=no-user-gesture-required";

WindowSpec main_window_spec(bool autostarted);

// Navigation: allowed exactly when is_allowed_navigation holds for the target.
bool allow_navigation(std::string_view url);
// The same set as the engine can check it before a request is sent: the web application,
// the built-in pages, the sign-in origins and "about:blank".
NavigationScope navigation_scope();

// The microphone rule: of everything a page may ask, only the microphone alone is granted,
// and only to the web application. Nothing is ever asked of the user.
bool allow_permission(const PermissionAsk& ask, std::string_view page_url);

// The rules every window of the shell runs under: the navigation rule and its scope, and the
// microphone rule. Each window adds its own page-load handler.
WebviewHandlers shell_window_rules();

// The main window's handlers: the navigation and microphone rules, a finished load of a
// built-in page raising the offline retry signal (or starting the probe again once it has
// ended), and a load of the web application that cannot reach its server going back to the
// built-in page.
WebviewHandlers main_window_handlers(ShellContext& cx);

}  // namespace vt
