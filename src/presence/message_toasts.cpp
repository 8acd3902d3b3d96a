/*
 * Shows a desktop toast for a new message unless the user is already looking at the main window,
 * and remembers which message each toast id belongs to so that a click opens the message and a
 * retraction takes its toasts back. notify_message checks its arguments, issues an id under the
 * toast section's lock, records the id against the message in the index and asks the desktop for
 * the toast. A ToastInFlight object matches the returned toast object with the desktop's answer,
 * whichever comes first, keeping shown objects in the capped shown-toast list. retract_toast and
 * activate_toast look up ids through the same index, and objects dropped from the list are
 * released outside its lock.
 */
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
    // Controls go before the cut, so the limit counts only characters that stay. Trimming comes
    // after the cut, so white space left at the cut end also goes, and text made only of spaces
    // and line breaks gets the fallback.
    const std::string visible = remove_controls(text);
    const std::string_view trimmed = trim_unicode_whitespace(first_code_points(visible, limit));
    if (trimmed.empty()) return std::string(fallback);
    return std::string(trimmed);
}

bool main_window_in_front(ShellContext& cx) {
    auto& webview = cx.platform.webview;
    if (!webview.has_window(WindowLabel::main)) return false;
    const std::uintptr_t handle = webview.native_handle(WindowLabel::main);
    // A zero handle counts as no window, so it is never compared with the foreground value.
    if (handle == 0) return false;
    return cx.platform.foreground.current() == handle && !webview.is_minimized(WindowLabel::main) &&
           webview.is_visible(WindowLabel::main);
}

Result<std::string> message_page_url(std::optional<std::string_view> current,
                                     std::string_view message_id) {
    std::optional<Url> base;
    if (current) {
        // The current page is used as the base only when it parses and is on the web origin;
        // otherwise app_url is the base.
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

namespace {

// Lets the shown-toast list's objects go outside its lock: letting one go may reach the
// desktop.
void let_go(std::vector<std::shared_ptr<ShownToast>>& dropped) {
    // Clearing may destroy the last owner of a toast object, so it runs after the list's lock is
    // released.
    dropped.clear();
}

// A toast the desktop was asked for and has not answered yet. The desktop may answer before
// show() has handed the toast object over, or long after; either way the object is held
// from the hand-over on, and let go again if the desktop shows nothing.
class ToastInFlight {
public:
    ToastInFlight(ShellContext& cx, std::int32_t id, ToastIdDone done)
        : cx_(cx), id_(id), done_(std::move(done)) {}

    // Whichever of the hand-over and the desktop's answer comes second settles done_, so done_
    // runs only once.
    void handed_over(std::shared_ptr<ShownToast> toast) {
        handed_over_ = true;
        toast_ = toast.get();
        // With no answer yet the object is held straight away, so a retraction can find it before
        // the desktop answers. An early answer that failed or was not shown means nothing is held.
        if (!answer_ || (*answer_ && **answer_ == ToastDelivery::shown)) hold(std::move(toast));
        if (answer_) settle(std::move(*answer_));
    }

    // An answer before the hand-over is only stored; handed_over settles it once the object
    // exists.
    void answered(Result<ToastDelivery> answer) {
        if (!handed_over_) {
            answer_ = std::move(answer);
            return;
        }
        // The object was already held on hand-over, so a failed or not-shown answer takes it back
        // out of the list.
        if (!answer || *answer != ToastDelivery::shown) release();
        settle(std::move(answer));
    }

private:
    // The new pair goes to the back, and pairs beyond shown_toast_limit leave from the front: the
    // 201st held toast pushes out the oldest.
    void hold(std::shared_ptr<ShownToast> toast) {
        if (!toast) return;
        std::vector<std::shared_ptr<ShownToast>> dropped;
        cx_.records.shown_toasts.with([&](ShownToastList& list) {
            list.pairs.emplace_back(id_, std::move(toast));
            while (list.pairs.size() > shown_toast_limit) {
                dropped.push_back(std::move(list.pairs.front().second));
                list.pairs.pop_front();
            }
        });
        let_go(dropped);
    }

    // Nothing was shown after all: the object stands for no toast.
    void release() {
        std::vector<std::shared_ptr<ShownToast>> dropped;
        cx_.records.shown_toasts.with([&](ShownToastList& list) {
            std::erase_if(list.pairs, [&](auto& pair) {
                // Both the id and the object must match, so a pair with the same id but a
                // different object stays.
                if (pair.first != id_ || pair.second.get() != toast_) return false;
                dropped.push_back(std::move(pair.second));
                return true;
            });
        });
        let_go(dropped);
    }

    void settle(Result<ToastDelivery> answer) {
        // Any failure reaches the page as one generic error; a delivery that is not shown settles
        // with 0 instead.
        if (!answer) return done_(fail("could not show the notification"));
        // A desktop without a notification service shows nothing, and the page need not
        // hear about it: it is not an error the page could do anything about.
        done_(*answer == ToastDelivery::shown ? id_ : 0);
    }

    ShellContext& cx_;
    const std::int32_t id_;
    ToastIdDone done_;
    std::optional<Result<ToastDelivery>> answer_;  // came before the hand-over
    // Decides whether answered stores the answer or acts on it at once.
    bool handed_over_ = false;
    const ShownToast* toast_ = nullptr;  // compared, never used
};

}  // namespace

void notify_message(ShellContext& cx, std::string_view kind, std::string_view message_id,
                    std::string_view title, std::string_view body, ToastIdDone done) {
    // The front-window check comes after the argument checks and before an id is issued, so a
    // toast that is skipped uses no id.
    if (!is_toast_kind(kind)) return done(fail("unknown kind"));
    if (!is_uuid_text(message_id)) return done(fail("message_id must be a UUID"));
    if (main_window_in_front(cx)) return done(0);

    ToastContent content;
    content.title = clean_toast_text(title, toast_title_limit, default_toast_title);
    content.body = clean_toast_text(body, toast_body_limit, default_toast_body);
    // Stored lowercased, and retract_toast lowercases too, so a message's toasts are found
    // whatever case the page sends.
    std::string message = ascii_lower(message_id);

    const std::int32_t id = cx.state.toasts.with([&](ToastSection& section) {
        // After the largest id the count starts again at 1 (never 0, never negative).
        const std::int32_t next = section.last_toast_id == std::numeric_limits<std::int32_t>::max()
                                      ? 1
                                      : section.last_toast_id + 1;
        // Also catches a last id of 0 or below. For example, a last id of 0 gives 1, and the
        // largest int32 also gives 1.
        const std::int32_t issued = next > 0 ? next : 1;
        section.last_toast_id = issued;
        // After the count wraps around, an old entry with the same id is replaced rather than
        // kept.
        section.index.insert_or_assign(issued, std::move(message));
        // The index is ordered by id, so this removes the entry with the smallest id once there
        // are more than toast_index_limit.
        if (section.index.size() > toast_index_limit) section.index.erase(section.index.begin());
        return issued;
    });

    // The tag is the id as decimal text; retract_toast builds the same text to remove the toast
    // from the history.
    content.tag = std::to_string(id);
    content.group = std::string(toast_group);
    // The object is shared because the answer callback can outlive this call and keeps it alive.
    auto flight = std::make_shared<ToastInFlight>(cx, id, std::move(done));
    auto toast = cx.platform.toasts.show(
        content, [&cx, id] { activate_toast(cx, id); },
        [flight](Result<ToastDelivery> answer) { flight->answered(std::move(answer)); });
    // The desktop may already have answered during show(); handed_over then settles it.
    flight->handed_over(std::move(toast));
}

Result<std::int32_t> retract_toast(ShellContext& cx, WindowLabel caller,
                                   std::string_view message_id) {
    // Only a caller that is the main window may retract.
    if (caller != WindowLabel::main) return fail("only the main window has toasts");
    if (!is_uuid_text(message_id)) return fail("message_id must be a UUID");
    const std::string message = ascii_lower(message_id);

    // The index is ordered by id, so the ids come out ascending.
    const std::vector<std::int32_t> ids = cx.state.toasts.with([&](ToastSection& section) {
        std::vector<std::int32_t> found;
        for (auto it = section.index.begin(); it != section.index.end();) {
            if (it->second == message) {
                found.push_back(it->first);
                // erase returns the next iterator, so the loop neither skips nor repeats an entry.
                it = section.index.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    });

    std::int32_t count = 0;
    for (std::int32_t id : ids) {
        // The list's lock is taken once per id, after the section's lock is released, and only the
        // first pair with that id is taken.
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
    // Counts only the objects that were still held; a removal from history alone does not count.
    return count;
}

void activate_toast(ShellContext& cx, std::int32_t toast_id) {
    // The message id is copied out so that navigation runs without the section's lock held.
    auto message = cx.state.toasts.with([&](ToastSection& section) -> std::optional<std::string> {
        auto it = section.index.find(toast_id);
        if (it == section.index.end()) return std::nullopt;
        return it->second;
    });
    if (!message) return;
    auto& webview = cx.platform.webview;
    if (!webview.has_window(WindowLabel::main)) return;
    auto current = webview.current_url(WindowLabel::main);
    // A failed URL or navigation is ignored; the main window is still brought up.
    if (auto target = message_page_url(current, *message))
        (void)webview.navigate(WindowLabel::main, *target);
    show_main_window(cx);
}

void on_notification_action(ShellContext& cx, const NotificationAction& action) {
    // Only a "tap" that carries a notification id is acted on.
    if (action.action != "tap" || !action.notification_id) return;
    activate_toast(cx, *action.notification_id);
}

void listen_to_notification_actions(ShellContext& cx) {
    // The listener captures cx by reference, so the context must outlive the notifier's use of it.
    cx.platform.notifier.set_action_listener(
        [&cx](const NotificationAction& action) { on_notification_action(cx, action); });
}

}  // namespace vt
