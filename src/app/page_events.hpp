// App: page events — one-line scripts that dispatch a CustomEvent on window — and their
// delivery, which only ever reaches a page on the web application origin. Values come
// from fixed vocabularies, never from the page, the network or the user, so nothing is
// escaped.
#pragma once

#include <string>
#include <string_view>

#include "platform/webview.hpp"

namespace vt {

enum class TalkAction { start, stop, cancel };
enum class TrayAction { go_live, go_live_now, pause };
enum class HeadsAction { shown, hidden };
enum class SessionAction { lock, sleep };
enum class UpdateAction { ready, security };

std::string_view to_string(TalkAction);
std::string_view to_string(TrayAction);
std::string_view to_string(HeadsAction);
std::string_view to_string(SessionAction);
std::string_view to_string(UpdateAction);

// window.dispatchEvent(new CustomEvent('NAME',{detail:{KEY:'VALUE'}}));
std::string event_script(std::string_view name, std::string_view key, std::string_view value);

std::string ptt_script(TalkAction action);
std::string tray_action_script(TrayAction action);
std::string heads_script(HeadsAction action);
std::string session_script(SessionAction action);
std::string update_script(UpdateAction action);
std::string update_failed_script(std::string_view reason);  // an install refusal reason
std::string update_report_pending_script();

// Evaluates the script in the window when its current page is on the web origin;
// otherwise (no window, another page) drops it. Never call with a section held.
void deliver_event(WebviewShell& webview, WindowLabel target, std::string script);

// 'qx:session' goes to main, then heads.
void deliver_session_event(WebviewShell& webview, SessionAction action);

}  // namespace vt
