/*
 * Holds each window as a SimWindow record keyed by label, logs the operations the core asks for,
 * and lets tests act as the user or page. Every method takes the one mutex; the window event,
 * exit, navigation, page-loaded, scale and key handlers are copied under it and called after its
 * release, so they may call back into the shell. Not every operation is logged: set_title,
 * watch_scale, evaluate_script and the test-side actions leave no call, and set_focusable logs
 * only real changes.
 */
#include "platform/sim/sim_webview.hpp"

#include <utility>

namespace vt::sim {

namespace {
// Builds log entries such as "show main" from the label's text.
std::string call_text(std::string_view op, WindowLabel label) {
    return std::string(op) + " " + std::string(to_string(label));
}
}  // namespace

Status SimWebview::create_window(const WindowSpec& spec, WebviewHandlers handlers) {
    std::lock_guard<std::mutex> held(mutex_);
    // Logged before the failure checks, so a failed create still appears; fail_create is checked
    // before the duplicate label.
    calls_.push_back(call_text("create", spec.label));
    if (fail_create) return fail("window creation failed");
    if (windows_.contains(spec.label)) return fail("a window with this label exists");
    // URL, title, visibility and focusability start from the spec; minimized and focused start
    // false and the scale at 1.0.
    SimWindow w;
    w.spec = spec;
    w.handlers = std::move(handlers);
    w.url = spec.url;
    w.title = spec.title;
    w.visible = spec.visible;
    w.focusable = spec.focusable;
    windows_.emplace(spec.label, std::move(w));
    return ok();
}

Status SimWebview::destroy_window(WindowLabel label) {
    std::function<bool(WindowLabel, WindowEvent)> handler;
    {
        std::lock_guard<std::mutex> held(mutex_);
        // Logged even for an unknown label.
        calls_.push_back(call_text("destroy", label));
        if (windows_.erase(label) == 0) return fail("no such window");
        handler = event_handler_;
    }
    // The handler hears `destroyed` after the record is gone; its return value is ignored here.
    if (handler) handler(label, WindowEvent::destroyed);
    return ok();
}

bool SimWebview::has_window(WindowLabel label) {
    std::lock_guard<std::mutex> held(mutex_);
    return windows_.contains(label);
}

// Shared body of the window operations: logs the name, then fails for an unknown label, then under
// fail_window_ops, and only then applies the change, so a failed operation leaves the record
// untouched.
template <class Fn>
Status SimWebview::window_op(std::string_view name, WindowLabel label, Fn&& change) {
    std::lock_guard<std::mutex> held(mutex_);
    calls_.push_back(call_text(name, label));
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("no such window");
    if (fail_window_ops) return fail(std::string(name) + " failed");
    change(it->second);
    return ok();
}

Status SimWebview::show(WindowLabel label) {
    return window_op("show", label, [](SimWindow& w) { w.visible = true; });
}
Status SimWebview::hide(WindowLabel label) {
    return window_op("hide", label, [](SimWindow& w) {
        w.visible = false;
        w.focused = false;
    });
}
Status SimWebview::unminimize(WindowLabel label) {
    return window_op("unminimize", label, [](SimWindow& w) { w.minimized = false; });
}
Status SimWebview::minimize(WindowLabel label) {
    return window_op("minimize", label, [](SimWindow& w) {
        w.minimized = true;
        w.focused = false;
    });
}
Status SimWebview::focus(WindowLabel label) {
    // is_focused also needs the window visible and not minimized, so focus() on a hidden window
    // sets the flag but is_focused stays false until the window is shown.
    return window_op("focus", label, [](SimWindow& w) { w.focused = true; });
}

Status SimWebview::set_title(WindowLabel label, std::string_view title) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("no such window");
    if (fail_window_ops) return fail("set_title failed");
    it->second.title = std::string(title);
    return ok();
}

Status SimWebview::set_focusable(WindowLabel label, bool focusable) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("no such window");
    // An unchanged value returns ok before the log and the failure switch: set_focusable(main,
    // true) on a new window logs nothing even with fail_window_ops set.
    if (it->second.focusable == focusable) return ok();
    calls_.push_back(std::string(focusable ? "focusable " : "unfocusable ") +
                     std::string(to_string(label)));
    if (fail_window_ops) return fail("set_focusable failed");
    it->second.focusable = focusable;
    return ok();
}

Status SimWebview::watch_scale(WindowLabel label, std::function<void(double)> scale_changed) {
    double now = 0;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return fail("no such window");
        if (fail_watch_scale) return fail("watch_scale failed");
        // Replaces any earlier watcher; the new one is called once, unlocked, with the current
        // scale (1.0 for a new window).
        it->second.scale_watcher = scale_changed;
        now = it->second.scale;
    }
    scale_changed(now);
    return ok();
}

void SimWebview::change_scale(WindowLabel label, double scale) {
    std::function<void(double)> watcher;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        it->second.scale = scale;
        watcher = it->second.scale_watcher;
    }
    // Called even when the scale did not change; an unknown label is ignored.
    if (watcher) watcher(scale);
}

bool SimWebview::is_visible(WindowLabel label) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible;
}

bool SimWebview::is_focused(WindowLabel label) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.visible && !it->second.minimized &&
           it->second.focused;
}

bool SimWebview::is_minimized(WindowLabel label) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.minimized;
}

std::uintptr_t SimWebview::native_handle(WindowLabel label) {
    std::lock_guard<std::mutex> held(mutex_);
    // 0 when there is no window; otherwise a fixed value that differs between main and the other
    // labels.
    if (!windows_.contains(label)) return 0;
    return label == WindowLabel::main ? 0x1000 : 0x2000;
}

std::optional<std::string> SimWebview::current_url(WindowLabel label) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.url;
}

Status SimWebview::navigate(WindowLabel label, std::string_view url) {
    std::lock_guard<std::mutex> held(mutex_);
    calls_.push_back(call_text("navigate", label));
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("no such window");
    if (fail_window_ops) return fail("navigate failed");
    // The request is recorded even when navigate_loads is false, in which case the URL stays. The
    // navigation policy and page_loaded are not consulted, unlike load_page.
    it->second.navigations.emplace_back(url);
    if (navigate_loads) it->second.url = std::string(url);
    return ok();
}

void SimWebview::evaluate_script(WindowLabel label, std::string script) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = windows_.find(label);
    // An unknown window drops the script silently.
    if (it == windows_.end()) return;
    it->second.scripts.push_back(std::move(script));
}

void SimWebview::set_window_event_handler(std::function<bool(WindowLabel, WindowEvent)> handler) {
    std::lock_guard<std::mutex> held(mutex_);
    event_handler_ = std::move(handler);
}

void SimWebview::exit(int status) {
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> held(mutex_);
        calls_.push_back("exit " + std::to_string(status));
        // Every call is logged, but only the first sets the status and runs the exit handler.
        if (exit_status_) return;
        exit_status_ = status;
        handler = exit_handler_;
    }
    if (handler) handler();
}

void SimWebview::set_exit_handler(std::function<void()> handler) {
    std::lock_guard<std::mutex> held(mutex_);
    exit_handler_ = std::move(handler);
}

std::optional<SimWindow> SimWebview::window(WindowLabel label) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> SimWebview::calls() {
    std::lock_guard<std::mutex> held(mutex_);
    return calls_;
}

bool SimWebview::load_page(WindowLabel label, std::string_view url) {
    WebviewHandlers handlers;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        handlers = it->second.handlers;
    }
    // A missing policy allows every URL; the policy runs unlocked.
    if (handlers.allow_navigation && !handlers.allow_navigation(url)) return false;
    {
        std::lock_guard<std::mutex> held(mutex_);
        // Looked up again because the policy, running unlocked, may have destroyed the window.
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        it->second.url = std::string(url);
    }
    if (handlers.page_loaded) handlers.page_loaded(label, url);
    return true;
}

bool SimWebview::request_close(WindowLabel label) {
    std::function<bool(WindowLabel, WindowEvent)> handler;
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (!windows_.contains(label)) return false;
        handler = event_handler_;
    }
    // With no handler the close is allowed; otherwise destroy_window logs "destroy" and sends
    // `destroyed`, and returns false if the window is already gone.
    bool allow = handler ? handler(label, WindowEvent::close_requested) : true;
    if (!allow) return false;
    return destroy_window(label).has_value();
}

void SimWebview::blur(WindowLabel label) {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = windows_.find(label);
    // Not logged; an unknown label is ignored.
    if (it != windows_.end()) it->second.focused = false;
}

std::optional<bool> SimWebview::press_key(WindowLabel label, KeyEventKind kind,
                                          std::uint32_t virtual_key, const HeldModifiers& held) {
    std::function<bool(KeyEventKind, std::uint32_t, const HeldModifiers&)> handler;
    {
        // Named `lock` because `held` is the modifiers parameter.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        handler = it->second.handlers.key_event;
    }
    if (!handler) return std::nullopt;
    return handler(kind, virtual_key, held);
}

std::optional<int> SimWebview::exit_status() {
    std::lock_guard<std::mutex> held(mutex_);
    // None until the first exit() call.
    return exit_status_;
}

}  // namespace vt::sim
