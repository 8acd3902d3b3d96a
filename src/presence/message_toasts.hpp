// Presence: message toasts. `notify` shows a silent toast for a new message unless the user
// is looking at the main window, `retract_toast` takes a message's toasts back, and a click
// on a toast (or a "tap" on one of the notifier's notifications) opens the message's page in
// the main window. Owns the toast section's rules and the shown-toast list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "platform/webview.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::string_view toast_group = "qx-message";
inline constexpr std::string_view default_toast_title = "New message in Vellumtide Talk";
inline constexpr std::string_view default_toast_body = "Open to hear it.";
inline constexpr std::size_t toast_title_limit = 80;   // characters, after controls go
inline constexpr std::size_t toast_body_limit = 200;   // characters, after controls go
inline constexpr std::size_t toast_index_limit = 200;  // entries in the toast index
inline constexpr std::size_t shown_toast_limit = 200;  // toast objects held

// The four kinds of message the page announces; they all get the same toast.
bool is_toast_kind(std::string_view kind);

// Controls removed, cut to `limit` characters, Unicode white space trimmed; `fallback` when
// nothing is left.
std::string clean_toast_text(std::string_view text, std::size_t limit, std::string_view fallback);

// The user is looking at the main window: it exists, its handle is known, it is the
// desktop's foreground window, not minimised and visible.
bool main_window_in_front(ShellContext& cx);

// The message's page: "/app/m/<id>" resolved against `current` when that is a page of the
// web application, else against app_url. Fails when the result is not on the web origin.
[[nodiscard]] Result<std::string> message_page_url(std::optional<std::string_view> current,
                                                   std::string_view message_id);

// What `notify` settles with: the toast id shown, or 0 when none was shown because the user
// is looking at the main window or the desktop has no notification service.
using ToastIdDone = std::function<void(Result<std::int32_t>)>;

// The `notify` command. It never waits on the desktop: `done` runs once, before this returns
// when the answer needs none of it (a refused argument, the user looking at the main
// window, a desktop that answers at once), else when the desktop has answered. From the
// moment this returns the toast counts as held, so a retraction that follows takes it back
// even while the desktop has not answered yet.
void notify_message(ShellContext& cx, std::string_view kind, std::string_view message_id,
                    std::string_view title, std::string_view body, ToastIdDone done);

// The `retract_toast` command: how many of the message's toasts were still held (and were
// asked to hide).
[[nodiscard]] Result<std::int32_t> retract_toast(ShellContext& cx, WindowLabel caller,
                                                 std::string_view message_id);

// Opens the message behind a toast id; nothing at all for an id the index does not hold.
// Callable from any thread.
void activate_toast(ShellContext& cx, std::int32_t toast_id);

// The notifier's action listener: a "tap" on a notification activates that notification's
// id as a toast id; every other action is ignored.
void on_notification_action(ShellContext& cx, const NotificationAction& action);
void listen_to_notification_actions(ShellContext& cx);

}  // namespace vt
