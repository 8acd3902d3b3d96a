// Linux adapter: the webview application shell on GTK 3 and WebKitGTK 4.1. Each window is
// a GtkWindow holding one WebKitWebView; the views share one web context that serves the
// built-in pages and carries the page bridge. Every operation may be called from any
// thread: work is carried to the GLib main thread, and operations with an answer wait
// for it there (or run at once when already on it).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.hpp"
#include "platform/linux/main_thread.hpp"
#include "platform/linux/page_bridge.hpp"
#include "platform/webview.hpp"

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;

namespace vt {

// A certificate the webviews accept for one host although no trusted authority signed
// it: a development server's or a test's.
struct TrustedCertificate {
    std::string pem;
    std::string host;
};

struct LinuxWebviewOptions {
    // Where WebKit keeps cookies (kept across starts), storage and caches, in folders only
    // the user can enter; none keeps everything in memory.
    std::optional<std::filesystem::path> data_folder;
    // Windows join this application, so it knows about them; may stay null.
    GtkApplication* application = nullptr;
    // Ends the event loop; called on the main thread by exit() after the exit handler.
    std::function<void(int status)> end_loop;
    // Every request through this HTTP proxy ("http://127.0.0.1:8080"); empty for none.
    std::string proxy_uri;
    std::vector<TrustedCertificate> trusted_certificates;
    // Fake microphone and camera devices, for machines without any.
    bool mock_capture_devices = false;
    // The shell's own pages; an empty scheme serves none.
    BuiltinPages builtin_pages;
    // The origin whose pages get window.qx, as its ASCII serialisation
    // ("https://host[:port]"); empty gives no page the bridge.
    std::string web_origin;
};

class NavigationFilters;

class LinuxWebview final : public WebviewShell, public Host {
public:
    // On the thread that will run the GLib main loop, after GTK is initialised.
    explicit LinuxWebview(LinuxWebviewOptions options = {});
    ~LinuxWebview() override;
    LinuxWebview(const LinuxWebview&) = delete;
    LinuxWebview& operator=(const LinuxWebview&) = delete;

    [[nodiscard]] Status create_window(const WindowSpec& spec, WebviewHandlers handlers) override;
    [[nodiscard]] Status destroy_window(WindowLabel label) override;
    bool has_window(WindowLabel label) override;
    [[nodiscard]] Status show(WindowLabel label) override;
    [[nodiscard]] Status hide(WindowLabel label) override;
    [[nodiscard]] Status unminimize(WindowLabel label) override;
    [[nodiscard]] Status minimize(WindowLabel label) override;
    [[nodiscard]] Status focus(WindowLabel label) override;
    [[nodiscard]] Status set_title(WindowLabel label, std::string_view title) override;
    [[nodiscard]] Status set_focusable(WindowLabel label, bool focusable) override;
    [[nodiscard]] Status watch_scale(WindowLabel label,
                                     std::function<void(double)> scale_changed) override;
    std::uintptr_t native_handle(WindowLabel label) override;
    std::optional<std::string> current_url(WindowLabel label) override;
    [[nodiscard]] Status navigate(WindowLabel label, std::string_view url) override;
    void evaluate_script(WindowLabel label, std::string script) override;
    void set_window_event_handler(std::function<bool(WindowLabel, WindowEvent)> handler) override;
    // Scripts already handed to evaluate_script run in their pages first (a talk's
    // "cancel" at Quit): the loop ends once they have, or after exit_grace at the latest.
    void exit(int status) override;
    void set_exit_handler(std::function<void()> handler) override;

    void post_to_main(std::function<void()> fn) override;
    [[nodiscard]] bool try_post_to_main(std::function<void()> fn) override;

    // Where window.qx.invoke calls go.
    void set_bridge_handler(BridgeHandler handler);

    // Evaluates a script and hands its completion value as JSON text (or the error) to
    // `done` on the main thread. For diagnostics and tests; the shell itself only uses
    // evaluate_script.
    void evaluate_with_result(WindowLabel label, std::string script,
                              std::function<void(Result<std::string>)> done);

    // Whether the window is shown (mapped by GTK's account).
    bool is_visible(WindowLabel label) override;
    // Whether the window is the active toplevel, the one that takes the keyboard.
    bool is_focused(WindowLabel label) override;
    bool is_minimized(WindowLabel label) override;
    std::optional<std::string> title(WindowLabel label);
    // The status exit() was asked for, once it was.
    std::optional<int> exit_status() const;

    struct Window;

    // How long exit() waits for scripts still on their way into a page.
    static constexpr std::chrono::milliseconds exit_grace{500};

private:
    // Scripts evaluate_script handed to a page that have not finished running there yet.
    // Shared with WebKit's completion callbacks, which may come after the webview is gone.
    struct Evaluations {
        int pending = 0;
        std::function<void()> when_done;  // called once `pending` drops to 0
    };

    void end_loop(int status);
    [[nodiscard]] Status create_on_main(const WindowSpec& spec, WebviewHandlers handlers);
    // Compiles the window's navigation scope into a filter of its content manager; the
    // window loads nothing until it is in place.
    void install_navigation_filter(Window& window);
    template <class Fn>
    [[nodiscard]] Status with_window(WindowLabel label, Fn&& op);
    Window* find(WindowLabel label);
    void forget(Window* window);
    bool close_requested(Window* window);

    LinuxWebviewOptions options_;
    MainThread main_;
    WebKitWebContext* context_ = nullptr;
    std::unique_ptr<NavigationFilters> filters_;  // made for the first window with a scope
    std::shared_ptr<BridgeHandler> bridge_handler_;
    std::map<WindowLabel, std::unique_ptr<Window>> windows_;  // main thread only
    std::function<bool(WindowLabel, WindowEvent)> event_handler_;
    std::function<void()> exit_handler_;
    std::optional<int> exit_status_;
    mutable std::mutex exit_mutex_;
    std::shared_ptr<Evaluations> evaluations_ = std::make_shared<Evaluations>();
    unsigned exit_timer_ = 0;  // the GLib source ending the exit grace, main thread only
};

}  // namespace vt
