#include "presence/message_toasts.hpp"

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "app/lifecycle.hpp"
#include "app/web_urls.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace vt {

bool is_toast_kind(std::string_view kind) {
    return kind == "dm" || kind == "tag" || kind == "reply" || kind == "emergency";
}

std::string clean_toast_text(std::string_view text, std::size_t limit, std::string_view fallback) {
    const std::string visible = remove_controls(text);
    const std::string_view trimmed = trim_unicode_whitespace(first_code_points(visible, limit));
    if (trimmed.empty()) return std::string(fallback);
    return std::string(trimmed);
}

bool main_window_in_front(ShellContext& cx) {
    auto& webview = cx.platform.webview;
    if (!webview.has_window(WindowLabel::main)) return false;
    const std::uintptr_t handle = webview.native_handle(WindowLabel::main);
    if (handle == 0) return false;
    return cx.platform.foreground.current() == handle && !webview.is_minimized(WindowLabel::main) &&
           webview.is_visible(WindowLabel::main);
}

Result<std::string> message_page_url(std::optional<std::string_view> current,
                                     std::string_view message_id) {
    std::optional<Url> base;
    if (current) {
        if (auto page = parse_url(*current); page && is_web_origin(*page)) base = std::move(*page);
    }
    if (!base) {
        auto app = app_url();
        if (!app) return fail(app.error());
        base = std::move(*app);
    }
    auto target = parse_url("/app/m/" + std::string(message_id), &*base);
    if (!target) return fail(target.error());
    if (!is_web_origin(*target)) return fail("the message page is not on the web origin");
    return target->href();
}

Result<std::int32_t> notify_message(ShellContext& cx, std::string_view kind,
                                    std::string_view message_id, std::string_view title,
                                    std::string_view body) {
    if (!is_toast_kind(kind)) return fail("unknown kind");
    if (!is_uuid_text(message_id)) return fail("message_id must be a UUID");
    if (main_window_in_front(cx)) return 0;

    ToastContent content;
    content.title = clean_toast_text(title, toast_title_limit, default_toast_title);
    content.body = clean_toast_text(body, toast_body_limit, default_toast_body);
    std::string message = ascii_lower(message_id);

    const std::int32_t id = cx.state.toasts.with([&](ToastSection& section) {
        // After the largest id the count starts again at 1 (never 0, never negative).
        const std::int32_t next = section.last_toast_id == std::numeric_limits<std::int32_t>::max()
                                      ? 1
                                      : section.last_toast_id + 1;
        const std::int32_t issued = next > 0 ? next : 1;
        section.last_toast_id = issued;
        section.index.insert_or_assign(issued, std::move(message));
        if (section.index.size() > toast_index_limit) section.index.erase(section.index.begin());
        return issued;
    });

    content.tag = std::to_string(id);
    content.group = std::string(toast_group);
    auto shown = cx.platform.toasts.show(content, [&cx, id] { activate_toast(cx, id); });
    if (!shown) return fail("could not show the notification");
    // A desktop without a notification service shows nothing, and the page need not hear
    // about it: it is not an error the page could do anything about.
    if (!*shown) return 0;

    std::vector<std::shared_ptr<ShownToast>> dropped;
    cx.records.shown_toasts.with([&](ShownToastList& list) {
        list.pairs.emplace_back(id, std::move(*shown));
        while (list.pairs.size() > shown_toast_limit) {
            dropped.push_back(std::move(list.pairs.front().second));
            list.pairs.pop_front();
        }
    });
    // Dropped objects go here, outside the lock: letting one go may reach the desktop.
    dropped.clear();
    return id;
}

Result<std::int32_t> retract_toast(ShellContext& cx, WindowLabel caller,
                                   std::string_view message_id) {
    if (caller != WindowLabel::main) return fail("only the main window has toasts");
    if (!is_uuid_text(message_id)) return fail("message_id must be a UUID");
    const std::string message = ascii_lower(message_id);

    // The index is ordered by id, so the ids come out ascending.
    const std::vector<std::int32_t> ids = cx.state.toasts.with([&](ToastSection& section) {
        std::vector<std::int32_t> found;
        for (auto it = section.index.begin(); it != section.index.end();) {
            if (it->second == message) {
                found.push_back(it->first);
                it = section.index.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    });

    std::int32_t count = 0;
    for (std::int32_t id : ids) {
        std::shared_ptr<ShownToast> taken = cx.records.shown_toasts.with([&](ShownToastList& list) {
            for (auto it = list.pairs.begin(); it != list.pairs.end(); ++it) {
                if (it->first != id) continue;
                auto toast = std::move(it->second);
                list.pairs.erase(it);
                return toast;
            }
            return std::shared_ptr<ShownToast>();
        });
        if (taken) {
            (void)cx.platform.toasts.hide(*taken);
            ++count;
        }
        // Also reaches a toast the user already closed or whose object was let go.
        (void)cx.platform.toasts.remove_from_history(std::to_string(id), toast_group);
    }
    return count;
}

void activate_toast(ShellContext& cx, std::int32_t toast_id) {
    auto message = cx.state.toasts.with([&](ToastSection& section) -> std::optional<std::string> {
        auto it = section.index.find(toast_id);
        if (it == section.index.end()) return std::nullopt;
        return it->second;
    });
    if (!message) return;
    auto& webview = cx.platform.webview;
    if (!webview.has_window(WindowLabel::main)) return;
    auto current = webview.current_url(WindowLabel::main);
    if (auto target = message_page_url(current, *message))
        (void)webview.navigate(WindowLabel::main, *target);
    show_main_window(cx);
}

void on_notification_action(ShellContext& cx, const NotificationAction& action) {
    if (action.action != "tap" || !action.notification_id) return;
    activate_toast(cx, *action.notification_id);
}

void listen_to_notification_actions(ShellContext& cx) {
    cx.platform.notifier.set_action_listener(
        [&cx](const NotificationAction& action) { on_notification_action(cx, action); });
}

}  // namespace vt
