#include "shell/shell.hpp"

#include "app/lifecycle.hpp"
#include "commands/status_commands.hpp"
#include "config/settings.hpp"
#include "keys/hotkeys.hpp"
#include "presence/ducking.hpp"
#include "updates/update_cycle.hpp"

namespace vt {

Shell::Shell(Platform platform, std::span<const std::string_view> args, WorkerPool& tasks)
    : cx_{platform, {}, {}, tasks, is_autostarted(args), {}},
      dispatcher_(cx_),
      startup_(standard_startup()) {
    // Every body is known at build time; a refusal here is a programming error.
    must_succeed(register_all_commands(dispatcher_), "registering the page commands");
    cx_.overlay_without_capture_exclusion = config::overlay_without_capture_exclusion;
    cx_.platform.hotkeys.set_handler([this](const Shortcut& shortcut, KeyTransition transition) {
        on_shortcut_event(cx_, shortcut, transition);
    });
    cx_.platform.hotkeys.set_bindings_handler([this] { on_bindings_changed(cx_); });
    // The tray's update entry asks for the install as the page's install_update does.
    cx_.hooks.install_staged_update = [this] { (void)request_install(cx_); };
    // Lowered sound goes back before the process ends, however it ends through the loop.
    cx_.hooks.on_exit.push_back(
        [this] { restore_ducking_at_exit(cx_.records.ducking, ducking_ports(cx_)); });
    auto& webview = cx_.platform.webview;
    webview.set_window_event_handler([this](WindowLabel label, WindowEvent event) {
        return on_window_event(cx_, label, event);
    });
    webview.set_exit_handler([this] {
        for (auto& action : cx_.hooks.on_exit) action();
    });
}

Status Shell::start() {
    return startup_.run(cx_);
}

void Shell::second_launch() {
    on_second_launch(cx_);
}

void Shell::quit() {
    vt::quit(cx_);
}

}  // namespace vt
