#include "app/windows.hpp"

#include <string>

#include "app/web_urls.hpp"
#include "core/url.hpp"

namespace vt {

WindowSpec main_window_spec(bool autostarted) {
    WindowSpec spec;
    spec.label = WindowLabel::main;
    spec.url = builtin_index_url();
    spec.title = std::string(main_window_title);
    spec.inner_size = {1280, 820};
    spec.min_inner_size = LogicalSize{480, 560};
    spec.visible = !autostarted;
    spec.focused = !autostarted;
    return spec;
}

bool allow_navigation(std::string_view url) {
    auto parsed = parse_url(url);
    return parsed && is_allowed_navigation(*parsed);
}

bool allow_permission(const PermissionAsk& ask, std::string_view page_url) {
    if (!ask.user_media || !ask.audio || ask.video || ask.display) return false;
    auto parsed = parse_url(page_url);
    return parsed && is_web_origin(*parsed);
}

WebviewHandlers main_window_handlers(ShellContext& cx) {
    WebviewHandlers handlers;
    handlers.allow_navigation = allow_navigation;
    handlers.allow_permission = allow_permission;
    handlers.page_loaded = [&cx](WindowLabel, std::string_view url) {
        auto parsed = parse_url(url);
        if (parsed && is_builtin_origin(*parsed)) cx.records.offline_retry.raise();
    };
    return handlers;
}

}  // namespace vt
