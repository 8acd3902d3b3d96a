/*
 * Builds the main window's creation spec and the webview handler sets. The navigation check, its
 * engine-side scope and the permission check all derive from the URL tests in web_urls. The main
 * window then adds two load handlers that pass control to the offline-page logic in the shell
 * context.
 */
#include "app/windows.hpp"

#include <string>

#include "app/offline_probe.hpp"
#include "app/web_urls.hpp"
#include "config/settings.hpp"
#include "core/url.hpp"

namespace vt {

WindowSpec main_window_spec(bool autostarted) {
    WindowSpec spec;
    spec.label = WindowLabel::main;
    spec.url = builtin_index_url();
    spec.title = std::string(main_window_title);
    spec.inner_size = {1280, 820};
    spec.min_inner_size = LogicalSize{480, 560};
    // An autostarted shell creates the main window hidden and unfocused; a normal start opens it
    // shown and focused.
    spec.visible = !autostarted;
    spec.focused = !autostarted;
    return spec;
}

bool allow_navigation(std::string_view url) {
    auto parsed = parse_url(url);
    return parsed && is_allowed_navigation(*parsed);
}

NavigationScope navigation_scope() {
    NavigationScope scope;
    // If the configured origin fails to parse it is left out, leaving only the built-in origin,
    // the sign-in origins and about:blank; a sign-in origin that fails to parse is skipped the
    // same way.
    if (auto web = web_origin()) scope.origins.push_back(web->origin());
    scope.origins.push_back(std::string(builtin_scheme) + "://" + std::string(builtin_scheme_host));
    for (std::string_view sign_in : config::sign_in_origins)
        if (auto parsed = parse_url(sign_in)) scope.origins.push_back(parsed->origin());
    scope.exact.emplace_back("about:blank");
    return scope;
}

bool allow_permission(const PermissionAsk& ask, std::string_view page_url) {
    // Refuses every ask except user media with audio and no video or display, before the page URL
    // is even parsed.
    if (!ask.user_media || !ask.audio || ask.video || ask.display) return false;
    auto parsed = parse_url(page_url);
    return parsed && is_web_origin(*parsed);
}

WebviewHandlers shell_window_rules() {
    WebviewHandlers handlers;
    handlers.allow_navigation = allow_navigation;
    handlers.navigation_scope = navigation_scope();
    handlers.allow_permission = allow_permission;
    return handlers;
}

WebviewHandlers main_window_handlers(ShellContext& cx) {
    WebviewHandlers handlers = shell_window_rules();
    // Both lambdas capture cx by reference, so the shell context must outlive the handlers.
    handlers.page_loaded = [&cx](WindowLabel, std::string_view url) {
        auto parsed = parse_url(url);
        if (parsed && is_builtin_origin(*parsed)) on_builtin_page_loaded(cx);
    };
    handlers.load_unreachable = [&cx](WindowLabel, std::string_view url) {
        return on_web_application_unreachable(cx, url);
    };
    return handlers;
}

}  // namespace vt
