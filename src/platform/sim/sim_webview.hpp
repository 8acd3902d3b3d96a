// Sim: windows as plain records. Tests read what the core did (titles, scripts evaluated,
// navigations, exit status) and drive what a user or page would (load a page, click close).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview.hpp"

namespace vt::sim {

struct SimWindow {
    WindowSpec spec;
    WebviewHandlers handlers;
    std::string url;
    std::string title;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool focusable = true;
    double scale = 1.0;
    std::function<void(double)> scale_watcher;
    std::vector<std::string> scripts;      // evaluated, in order
    std::vector<std::string> navigations;  // asked for by the core, in order
};

class SimWebview final : public WebviewShell {
public:
    [[nodiscard]] Status create_window(const WindowSpec& spec, WebviewHandlers handlers) override;
    [[nodiscard]] Status destroy_window(WindowLabel label) override;
    bool has_window(WindowLabel label) override;
    [[nodiscard]] Status show(WindowLabel label) override;
    [[nodiscard]] Status hide(WindowLabel label) override;
    [[nodiscard]] Status unminimize(WindowLabel label) override;
    // Asked by the core, or done by the user: the window loses the focus.
    [[nodiscard]] Status minimize(WindowLabel label) override;
    [[nodiscard]] Status focus(WindowLabel label) override;
    [[nodiscard]] Status set_title(WindowLabel label, std::string_view title) override;
    [[nodiscard]] Status set_focusable(WindowLabel label, bool focusable) override;
    [[nodiscard]] Status watch_scale(WindowLabel label,
                                     std::function<void(double)> scale_changed) override;
    bool is_visible(WindowLabel label) override;
    bool is_focused(WindowLabel label) override;
    bool is_minimized(WindowLabel label) override;
    std::uintptr_t native_handle(WindowLabel label) override;
    std::optional<std::string> current_url(WindowLabel label) override;
    [[nodiscard]] Status navigate(WindowLabel label, std::string_view url) override;
    void evaluate_script(WindowLabel label, std::string script) override;
    void set_window_event_handler(std::function<bool(WindowLabel, WindowEvent)> handler) override;
    void exit(int status) override;
    void set_exit_handler(std::function<void()> handler) override;

    // --- test side ---
    // The desktop changes the window's display scale; its watcher hears of it.
    void change_scale(WindowLabel label, double scale);
    // A copy of the window's record, or none.
    std::optional<SimWindow> window(WindowLabel label);
    // Every operation asked of the shell, in order, e.g. "show main", "focus main".
    std::vector<std::string> calls();
    // Asks the core's navigation policy, and on approval shows the page and reports it
    // loaded. Returns whether the navigation was allowed.
    bool load_page(WindowLabel label, std::string_view url);
    // The user clicks the window's close button; returns true if the window closed.
    bool request_close(WindowLabel label);
    std::optional<int> exit_status();
    // The user moves the focus elsewhere.
    void blur(WindowLabel label);
    // A key event in the window, as its webview reports it before the page sees it.
    // Returns whether the handler swallowed it; none when there is no window or handler.
    std::optional<bool> press_key(WindowLabel label, KeyEventKind kind, std::uint32_t virtual_key,
                                  const HeldModifiers& held = {});

    // Failure switches.
    bool fail_create = false;
    bool fail_window_ops = false;
    bool fail_watch_scale = false;
    // When set, navigate() changes the URL at once (as if the page loaded at the target).
    bool navigate_loads = true;

private:
    template <class Fn>
    [[nodiscard]] Status window_op(std::string_view name, WindowLabel label, Fn&& change);

    std::mutex mutex_;
    std::map<WindowLabel, SimWindow> windows_;
    std::vector<std::string> calls_;
    std::function<bool(WindowLabel, WindowEvent)> event_handler_;
    std::function<void()> exit_handler_;
    std::optional<int> exit_status_;
};

}  // namespace vt::sim
