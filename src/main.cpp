// Vellumtide Talk on Linux: wires the Linux adapters to the shell and runs the GTK event
// loop. One instance per session: GtkApplication owns the identifier on the session bus,
// and a second launch only asks the running instance to activate, which shows its main
// window.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/builtin_pages.hpp"
#include "app/command_line.hpp"
#include "app/web_urls.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/worker_pool.hpp"
#include "platform/linux/curl_http.hpp"
#include "platform/linux/exit_signals.hpp"
#include "platform/linux/gobject_helpers.hpp"
#include "platform/linux/hotkeys_selection.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/linux_network.hpp"
#include "platform/linux/linux_paths.hpp"
#include "platform/linux/linux_process_tree.hpp"
#include "platform/linux/linux_session_watch.hpp"
#include "platform/linux/linux_staged_installer.hpp"
#include "platform/linux/linux_threads.hpp"
#include "platform/linux/linux_toasts.hpp"
#include "platform/linux/linux_tray.hpp"
#include "platform/linux/linux_webview.hpp"
#include "platform/linux/portal_hotkeys.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/session_type.hpp"
#include "platform/linux/x11_foreground_window.hpp"
#include "platform/linux/x11_heads_desktop.hpp"
#include "platform/linux/x11_hotkeys.hpp"
#include "platform/linux/x11_idle_time.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/x11_side_buttons.hpp"
#include "shell/shell.hpp"
#include "updates/installed_copy.hpp"
#include "updates/installer_launch.hpp"
#include "updates/publisher_signature.hpp"

namespace {

using namespace vt;

// Workers for the commands that wait (file saves, shortcut capture) and the update check.
constexpr std::size_t task_workers = 4;

// The local data folder holds the web application's cookies and storage: no other user
// may enter it. One that cannot be made private gets nothing of the web view's.
std::optional<std::filesystem::path> private_data_folder(LinuxPaths& paths) {
    auto folder = paths.local_data_folder();
    if (!folder) return std::nullopt;
    if (auto made = make_private_folder(*folder); !made) {
        std::fprintf(stderr, "[webview] keeping website data in memory only: %s\n",
                     made.error().c_str());
        return std::nullopt;
    }
    return folder;
}

LinuxWebviewOptions webview_options(GtkApplication* app, LinuxPaths& paths) {
    LinuxWebviewOptions options;
    options.data_folder = private_data_folder(paths);
    // The web application's pages, and no others, get window.qx.
    if (auto origin = web_origin()) options.web_origin = origin->origin();
    options.application = app;
    options.end_loop = [app](int) { g_application_quit(gobj::as<GApplication>(app)); };
    options.builtin_pages = builtin_pages();
    // Development profiles build in the local server's certificate; production has none.
    // Each is accepted for its one host only, by default the web application's.
    auto origin = web_origin();
    for (const auto& [pem, host] : config::trusted_certificates) {
        if (!origin) break;
        options.trusted_certificates.push_back(
            {std::string(pem), host.empty() ? origin->hostname() : std::string(host)});
    }
    return options;
}

// The update host's client. A development build trusts its local server's certificate here
// too, for the same hosts as the web view; production trusts the system's store alone.
CurlHttpOptions http_options() {
    CurlHttpOptions options;
    auto origin = web_origin();
    for (const auto& [pem, host] : config::trusted_certificates) {
        if (!origin) break;
        options.trusted_certificates.push_back(
            {std::string(pem), host.empty() ? origin->hostname() : std::string(host)});
    }
    return options;
}

// The roots the installer's publisher chain may end in: the system's store, and in a
// development build the roots it was made with (its own demo signer's); production builds
// have none of those.
PublisherTrust publisher_trust() {
    PublisherTrust trust;
    for (std::string_view root : config::trusted_publisher_roots) trust.anchors_pem.append(root);
    return trust;
}

bool wayland_session() {
    return is_wayland_session(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

// The talk keys: on a Wayland desktop the portal's global shortcuts where the desktop
// offers them, as only they reach past the shell's own windows; X11 grabs everywhere else.
// Grabs through XWayland fire only while one of the shell's windows has the keyboard; the
// shell says so at start-up instead of letting the user find the keys dead elsewhere.
std::unique_ptr<GlobalHotkeys> make_talk_keys(bool wayland) {
    auto version = wayland ? probe_portal_shortcuts_version() : std::nullopt;
    if (choose_hotkeys_adapter(wayland, version) == HotkeysAdapter::portal)
        return std::make_unique<PortalGlobalHotkeys>(PortalHotkeysOptions{
            std::string(), std::string(config::product_name), std::string(config::identifier)});
    return std::make_unique<X11GlobalHotkeys>(
        std::string(), X11GlobalHotkeys::Repeats::presses_only,
        wayland ? ShortcutReach::own_windows : ShortcutReach::whole_desktop);
}

// What start at sign-in starts: an installed copy goes through the installer's "current"
// link, so that sign-in follows updates; a copy started anywhere else starts itself.
std::optional<std::filesystem::path> sign_in_executable(LinuxPaths& paths) {
    auto data = paths.local_data_folder();
    if (!data) return running_executable();
    auto running = linux_running_program(*data);
    if (!running) return running_executable();
    return sign_in_program(*running, *data, config::build_version());
}

// Sleep is held back until the pages' events have reached the main thread.
LinuxSessionWatchOptions session_watch_options(Host& main) {
    LinuxSessionWatchOptions options;
    options.main = &main;
    options.application_name = std::string(config::product_name);
    return options;
}

// Everything the running shell uses. Never destroyed: the process ends with its threads
// running, as it must (nothing is joined at exit).
struct Running {
    explicit Running(GtkApplication* app, std::vector<std::string_view> arguments)
        : args(std::move(arguments)),
          webview(webview_options(app, paths)),
          tasks(task_workers),
          shell(
              Platform{
                  .host = webview,
                  .webview = webview,
                  .tray = tray,
                  .paths = paths,
                  .clock = clock,
                  .autostart = autostart,
                  .url_opener = url_opener,
                  .notifier = notifier,
                  .threads = threads,
                  .network = network,
                  .hotkeys = *hotkeys,
                  .key_states = key_states,
                  .layouts = layouts,
                  .foreground = foreground,
                  .side_buttons = side_buttons,
                  .toasts = toasts,
                  .audio = audio,
                  .processes = processes,
                  .session_watch = session_watch,
                  .idle_time = idle_time,
                  .http = http,
                  .installer_launcher = installer_launcher,
                  .heads_desktop = heads_desktop,
              },
              args, tasks) {}

    std::vector<std::string_view> args;
    AppIdentity identity{std::string(config::product_name), std::string(config::identifier)};
    LinuxPaths paths{identity.identifier};
    LinuxWebview webview;
    LinuxTray tray{std::string(config::product_name)};
    SystemClock clock;
    LinuxAutostart autostart{identity, sign_in_executable(paths)};
    LinuxUrlOpener url_opener;
    LinuxNotifier notifier{identity.name};
    LinuxThreads threads;
    LinuxNetworkProbe network;
    bool wayland = wayland_session();
    // The talk keys reach the desktop on connections and threads of their own, so a busy
    // main loop never delays a press.
    std::unique_ptr<GlobalHotkeys> hotkeys = make_talk_keys(wayland);
    X11KeyStates key_states;
    X11KeyboardLayouts layouts;
    X11ForegroundWindow foreground;
    X11SideButtonHooks side_buttons{std::string(), !wayland};
    X11HeadsDesktop heads_desktop;
    LinuxToasts toasts{identity};
    PulseAudioSessions audio{identity.name};
    LinuxProcessTree processes;
    LinuxSessionWatch session_watch{session_watch_options(webview)};
    X11IdleTime idle_time;
    CurlHttp http{http_options()};
    LinuxStagedInstallerFiles staged_installer;
    PublisherTrust publisher_anchors = publisher_trust();
    StagedInstallerLauncher installer_launcher{InstallerLaunchParts{
        .files = staged_installer,
        .publisher = [this](std::span<const std::uint8_t> installer) -> std::optional<std::string> {
            // The build's trust anchors and its publisher and issuer names.
            auto checked = check_publisher_signature(installer, build_publisher_expectation(),
                                                     publisher_anchors, http);
            if (checked) return std::nullopt;
            return std::string(to_string(checked.error()));
        },
        .clock = clock,
        .diagnostics = std::cerr,
    }};
    WorkerPool tasks;
    Shell shell;
};

// The talk keys use X connections of their own. One that could not be opened would read
// every key as up and take no shortcut; say so rather than let the keys stay silently
// dead. (A shortcut that is not taken also gets the start-up notification.)
void report_x_connections(Running& running) {
    // Portal shortcuts need no X connection.
    auto* x11_keys = dynamic_cast<X11GlobalHotkeys*>(running.hotkeys.get());
    const std::pair<const char*, Status> connections[] = {
        {"global shortcuts", x11_keys != nullptr ? x11_keys->connected() : Status{}},
        {"key states", running.key_states.connected()},
        {"keyboard layouts", running.layouts.connected()},
        {"foreground window", running.foreground.connected()},
    };
    for (const auto& [what, status] : connections) {
        if (!status)
            std::fprintf(stderr, "[hotkeys] no X connection for the %s: %s\n", what,
                         status.error().c_str());
    }
}

struct Process {
    std::vector<std::string_view> args;
    Running* running = nullptr;
    int status = 0;
};

std::string to_json_text(const CommandOutcome& outcome) {
    // Page text may hold invalid UTF-8; replace rather than throw.
    return outcome->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Log-out, `kill` and Ctrl-C end the program as Quit does: a talk in progress is
// cancelled, lowered sound goes back, the update cycle stops. Before the shell runs there
// is nothing to undo, and it is not started at all.
void on_exit_signal(GtkApplication* app, Process& process, int signal) {
    const char* name = sigabbrev_np(signal);
    std::fprintf(stderr, "[shell] SIG%s: quitting\n", name != nullptr ? name : "?");
    if (process.running != nullptr) {
        process.running->shell.quit();
    } else {
        g_application_quit(gobj::as<GApplication>(app));
    }
}

void on_activate(GtkApplication* app, gpointer data) {
    auto* process = static_cast<Process*>(data);
    if (process->running != nullptr) {
        // Activated again: a second launch handed over to us.
        process->running->shell.second_launch();
        return;
    }
    if (first_exit_signal() != 0) {
        // Asked to end before starting: the watch ends the loop.
        return;
    }
    process->running = new Running(app, process->args);
    Running& running = *process->running;
    report_x_connections(running);
    running.webview.set_bridge_handler(
        [&running](std::string_view name, std::optional<std::string_view> args_json,
                   WindowLabel label, std::string page_url, BridgeReply reply) {
            running.shell.dispatcher().dispatch(name, args_json, Caller{label, std::move(page_url)},
                                                [reply = std::move(reply)](CommandOutcome outcome) {
                                                    if (outcome) {
                                                        reply(to_json_text(outcome));
                                                    } else {
                                                        reply(fail(outcome.error()));
                                                    }
                                                });
        });
    // The shell lives in the tray: it keeps running with no window shown.
    g_application_hold(gobj::as<GApplication>(app));
    if (auto started = running.shell.start(); !started) {
        std::fprintf(stderr, "%s could not start: %s\n", std::string(config::product_name).c_str(),
                     started.error().c_str());
        process->status = EXIT_FAILURE;
        g_application_quit(gobj::as<GApplication>(app));
    }
}

// Answers --help, --version and unknown options before GTK starts: they need no display
// and must never start the shell or reach a running one. None when the shell is to run.
std::optional<int> answer_command_line(std::span<const std::string_view> args) {
    auto answer = read_command_line(args, config::product_name, config::build_version());
    if (answer.kind == CommandLineAnswer::Kind::run) return std::nullopt;
    std::fputs(answer.text.c_str(),
               answer.kind == CommandLineAnswer::Kind::print ? stdout : stderr);
    std::fflush(nullptr);
    return answer.status;
}

}  // namespace

int main(int argc, char** argv) {
    Process process;
    for (int i = 1; i < argc; ++i) process.args.emplace_back(argv[i]);
    if (auto status = answer_command_line(process.args)) return *status;

    // The talk keys, the side-button hook and the foreground-window checks speak X11; on a
    // Wayland desktop the windows must live on XWayland too, or their handles would never
    // match what the X server reports.
    gdk_set_allowed_backends("x11");

    // Before anything else runs, so that no request to end is ever missed or half-handled.
    if (auto taken = install_exit_signals(); !taken)
        std::fprintf(stderr, "[shell] %s; those signals end the program without its exit work\n",
                     taken.error().c_str());

    std::string identifier(config::identifier);
    auto app = gobj::adopt(gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    gobj::connect(app.get(), "activate", on_activate, &process);
    watch_exit_signals(
        [app = app.get(), &process](int signal) { on_exit_signal(app, process, signal); });
    // GApplication parses the command line it is given and refuses options it does not
    // know, "--autostarted" among them; it was read above, so only the program name is
    // passed on. A second launch's arguments are not used anyway.
    int loop_status = g_application_run(gobj::as<GApplication>(app.get()), 1, argv);

    int status = loop_status;
    if (process.status != 0) {
        status = process.status;
    } else if (process.running != nullptr) {
        status = process.running->webview.exit_status().value_or(loop_status);
    }
    // Background threads are never joined; end the process with them still running.
    std::fflush(nullptr);
    std::_Exit(status);
}
