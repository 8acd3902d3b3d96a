/*
 * Builds one-line JavaScript that dispatches a CustomEvent with a single key in its detail. The
 * value is the enum's name, with underscores written as hyphens. Delivery evaluates such a script
 * only in a window whose current page URL parses and is on the web application's origin. Session
 * events go to both windows, main first.
 */
#include "app/page_events.hpp"

#include "app/web_urls.hpp"
#include "core/url.hpp"

namespace vt {

std::string_view to_string(TalkAction a) {
    switch (a) {
        case TalkAction::start:
            return "start";
        case TalkAction::stop:
            return "stop";
        case TalkAction::cancel:
            return "cancel";
    }
    // Reached only for a value outside the enumerators, and it yields an empty string.
    return "";
}

std::string_view to_string(TrayAction a) {
    switch (a) {
        case TrayAction::go_live:
            return "go-live";
        case TrayAction::go_live_now:
            return "go-live-now";
        case TrayAction::pause:
            return "pause";
    }
    return "";
}

std::string_view to_string(HeadsAction a) {
    // Any value other than shown maps to "hidden". The same two-way choice holds for the session
    // and update names below.
    return a == HeadsAction::shown ? "shown" : "hidden";
}

std::string_view to_string(SessionAction a) {
    return a == SessionAction::lock ? "lock" : "sleep";
}

std::string_view to_string(UpdateAction a) {
    return a == UpdateAction::ready ? "ready" : "security";
}

// For "qx:ptt", "action" and "start", this yields window.dispatchEvent(new
// CustomEvent('qx:ptt',{detail:{action:'start'}}));. The value sits between single quotes exactly
// as given, with no escaping.
std::string event_script(std::string_view name, std::string_view key, std::string_view value) {
    std::string script = "window.dispatchEvent(new CustomEvent('";
    script += name;
    script += "',{detail:{";
    script += key;
    script += ":'";
    script += value;
    script += "'}}));";
    return script;
}

std::string ptt_script(TalkAction action) {
    return event_script("qx:ptt", "action", to_string(action));
}
std::string tray_action_script(TrayAction action) {
    return event_script("qx:tray-action", "action", to_string(action));
}
std::string heads_script(HeadsAction action) {
    return event_script("qx:heads", "action", to_string(action));
}
std::string session_script(SessionAction action) {
    return event_script("qx:session", "action", to_string(action));
}
std::string update_script(UpdateAction action) {
    return event_script("qx:update", "action", to_string(action));
}
std::string update_failed_script(std::string_view reason) {
    return event_script("qx:update-failed", "reason", reason);
}
std::string update_report_pending_script() {
    return event_script("qx:update-report", "action", "pending");
}

void deliver_event(WebviewShell& webview, WindowLabel target, std::string script) {
    // A window with no current URL gets nothing.
    auto current = webview.current_url(target);
    if (!current) return;
    auto url = parse_url(*current);
    // A page URL that does not parse, or one off the web origin, also drops the script silently.
    if (!url || !is_web_origin(*url)) return;
    webview.evaluate_script(target, std::move(script));
}

void deliver_session_event(WebviewShell& webview, SessionAction action) {
    deliver_event(webview, WindowLabel::main, session_script(action));
    deliver_event(webview, WindowLabel::heads, session_script(action));
}

}  // namespace vt
