// Port: the webview application shell. Labelled windows with one webview each, their
// navigation, new-window and page-load hooks, script evaluation, and the event loop's exit.
// Every operation names its window by label, looks it up at call time and fails (or does
// nothing) when that window does not exist; all are callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vt {

enum class WindowLabel { main, heads };

enum class KeyEventKind { key_down, key_up, system_key_down, system_key_up };

// The modifiers a key event carries: those held when the key went down. A quick combination
// may be over by the time anyone asks the keyboard.
struct HeldModifiers {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
    bool alt_graph = false;
};

constexpr std::string_view to_string(WindowLabel label) {
    return label == WindowLabel::main ? "main" : "heads";
}

constexpr std::optional<WindowLabel> parse_window_label(std::string_view text) {
    if (text == "main") return WindowLabel::main;
    if (text == "heads") return WindowLabel::heads;
    return std::nullopt;
}

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// What a window is created with. Fields after `visible` serve the chat heads overlay.
struct WindowSpec {
    WindowLabel label = WindowLabel::main;
    std::string url;  // first page
    std::string title;
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool transparent = false;
    bool resizable = true;
    bool focused = true;
    // False: the window never takes the keyboard focus, not even when clicked.
    bool focusable = true;
    bool operator==(const WindowSpec&) const = default;
};

// What a page asks the desktop for. Anything other than user media (geolocation,
// notifications, ...) comes with user_media false.
struct PermissionAsk {
    bool user_media = false;
    bool audio = false;
    bool video = false;
    bool display = false;
};

// Everywhere a window's top-level navigations may ever go, in a form a web engine can check
// before it sends a request, on every redirect hop: URLs whose text begins with one of
// `origins` ("scheme://host[:port]" as the URL writes it, user info allowed before the host)
// followed by "/", "?", "#" or nothing more, URLs of those origins wrapped in "blob:", and
// exactly the URLs in `exact`. It must name everything allow_navigation allows; the engine
// refuses the rest before a request leaves, and allow_navigation still judges each response.
// Empty: nothing is refused early.
struct NavigationScope {
    std::vector<std::string> origins;
    std::vector<std::string> exact;
    bool empty() const { return origins.empty() && exact.empty(); }
};

// The decisions a window's webview asks the core for. A decision without a handler is a
// refusal, except page_loaded and key_event, which only report.
struct WebviewHandlers {
    // A top-level navigation to this URL text: true allows it.
    std::function<bool(std::string_view url)> allow_navigation;
    // Where allow_navigation can let a top-level navigation go, so a refused one sends
    // no request at all.
    NavigationScope navigation_scope;
    // A page asks for a permission; page_url is the page the window shows. Nobody is ever
    // asked: true grants it, false denies it.
    std::function<bool(const PermissionAsk&, std::string_view page_url)> allow_permission;
    // A page finished loading (the URL is the loaded page's).
    std::function<void(WindowLabel, std::string_view url)> page_loaded;
    // An allowed top-level load failed before any response: its server could not be
    // reached (no connection, no such host, a connection cut). True when the handler shows
    // something in its place, so the engine shows no error page of its own.
    std::function<bool(WindowLabel, std::string_view url)> load_unreachable;
    // A key event in the window, before its page sees it, with the key's Windows virtual-key
    // code: true swallows it.
    std::function<bool(KeyEventKind, std::uint32_t virtual_key, const HeldModifiers&)> key_event;
};

enum class WindowEvent { close_requested, destroyed };

// A response for a page the shell serves itself.
struct BuiltinResponse {
    unsigned status = 200;
    std::string reason;        // "OK", "Not Found"
    std::string content_type;  // with its charset
    std::string csp;           // Content-Security-Policy
    std::string body;
};

// The shell's own pages, served under a scheme of their own: what a request for a URL of
// that scheme gets. A failure fails the load and serves nothing.
struct BuiltinPages {
    std::string scheme;
    std::function<Result<BuiltinResponse>(std::string_view url)> serve;
};

class WebviewShell {
public:
    virtual ~WebviewShell() = default;

    // Creates a window; new-window requests of its webview are always refused.
    [[nodiscard]] virtual Status create_window(const WindowSpec& spec,
                                               WebviewHandlers handlers) = 0;
    [[nodiscard]] virtual Status destroy_window(WindowLabel label) = 0;
    virtual bool has_window(WindowLabel label) = 0;

    [[nodiscard]] virtual Status show(WindowLabel label) = 0;
    [[nodiscard]] virtual Status hide(WindowLabel label) = 0;
    [[nodiscard]] virtual Status unminimize(WindowLabel label) = 0;
    // Minimises the window; it stays shown (is_visible) and the desktop can bring it back.
    [[nodiscard]] virtual Status minimize(WindowLabel label) = 0;
    [[nodiscard]] virtual Status focus(WindowLabel label) = 0;
    [[nodiscard]] virtual Status set_title(WindowLabel label, std::string_view title) = 0;
    // Whether the window may take the keyboard focus (when clicked or brought to the front);
    // the window's setting is written only when it changes.
    [[nodiscard]] virtual Status set_focusable(WindowLabel label, bool focusable) = 0;
    // Reports the window's display scale (physical pixels per logical pixel) now and on
    // every change, on the main thread, for as long as the window exists.
    [[nodiscard]] virtual Status watch_scale(WindowLabel label,
                                             std::function<void(double)> scale_changed) = 0;

    // Whether the window is shown (a minimised window still is), and whether it is the
    // active window with the keyboard focus. False when the window does not exist.
    virtual bool is_visible(WindowLabel label) = 0;
    virtual bool is_focused(WindowLabel label) = 0;
    // Whether the window is minimised (iconified); false when it does not exist.
    virtual bool is_minimized(WindowLabel label) = 0;

    // An opaque native handle of the window (0 when it does not exist), published to the
    // threads that compare it with the desktop's foreground window.
    virtual std::uintptr_t native_handle(WindowLabel label) = 0;

    // The URL the window's webview shows now; none when the window does not exist.
    virtual std::optional<std::string> current_url(WindowLabel label) = 0;
    [[nodiscard]] virtual Status navigate(WindowLabel label, std::string_view url) = 0;
    // Fire and forget: evaluated on the window's UI thread, result and errors ignored.
    virtual void evaluate_script(WindowLabel label, std::string script) = 0;

    // Window-level events, decided by the core: for close_requested the handler returns
    // true to let the window close.
    virtual void set_window_event_handler(
        std::function<bool(WindowLabel, WindowEvent)> handler) = 0;

    // Ends the event loop; the exit handler runs first, then the process ends with status.
    // Scripts already passed to evaluate_script run in their pages before the loop ends
    // (waited for briefly, not without bound): a "cancel" sent at Quit reaches the page.
    virtual void exit(int status) = 0;
    virtual void set_exit_handler(std::function<void()> handler) = 0;
};

}  // namespace vt
