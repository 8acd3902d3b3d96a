#include "app/lifecycle.hpp"

#include "app/talk.hpp"

namespace vt {

bool is_autostarted(std::span<const std::string_view> args) {
    for (auto arg : args)
        if (arg == "--autostarted") return true;
    return false;
}

void show_main_window(ShellContext& cx) {
    auto& webview = cx.platform.webview;
    if (!webview.has_window(WindowLabel::main)) return;
    (void)webview.show(WindowLabel::main);
    (void)webview.unminimize(WindowLabel::main);
    (void)webview.focus(WindowLabel::main);
}

bool on_window_event(ShellContext& cx, WindowLabel label, WindowEvent event) {
    switch (event) {
        case WindowEvent::close_requested:
            if (label != WindowLabel::main) return false;
            // Hide rather than close: the shell lives in the tray and must keep its talk
            // key working. Where no tray shows, a hidden window would have no way back and
            // no Quit, so it is only minimised.
            if (cx.platform.tray.host_present()) {
                (void)cx.platform.webview.hide(WindowLabel::main);
            } else {
                (void)cx.platform.webview.minimize(WindowLabel::main);
            }
            return false;
        case WindowEvent::destroyed:
            if (label == WindowLabel::heads) reset_heads_window_state(cx.records);
            return true;
    }
    return true;
}

void show_main_window_without_tray_host(ShellContext& cx) {
    if (cx.platform.tray.host_present()) return;
    if (cx.platform.webview.is_visible(WindowLabel::main)) return;
    show_main_window(cx);
}

void run_tray_host_check(ShellContext& cx) {
    cx.platform.threads.sleep_for(tray_host_grace);
    show_main_window_without_tray_host(cx);
}

void on_second_launch(ShellContext& cx) {
    show_main_window(cx);
}

void quit(ShellContext& cx) {
    end_talk(cx);
    cx.platform.webview.exit(0);
}

}  // namespace vt
