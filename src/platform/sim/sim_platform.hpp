// Sim: the whole in-memory desktop in one object, with a Platform view for the core.
#pragma once

#include "core/clock.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_heads_desktop.hpp"
#include "platform/sim/sim_host.hpp"
#include "platform/sim/sim_http.hpp"
#include "platform/sim/sim_idle_time.hpp"
#include "platform/sim/sim_installer_launcher.hpp"
#include "platform/sim/sim_keys.hpp"
#include "platform/sim/sim_network.hpp"
#include "platform/sim/sim_paths.hpp"
#include "platform/sim/sim_session_watch.hpp"
#include "platform/sim/sim_threads.hpp"
#include "platform/sim/sim_toasts.hpp"
#include "platform/sim/sim_tray.hpp"
#include "platform/sim/sim_webview.hpp"

namespace vt::sim {

// Owns one instance of every simulated port. Declaration order matters: threads and session_watch
// are built from clock, and heads_desktop from webview and foreground, so those members must be
// declared earlier to be constructed first.
struct SimPlatform {
    SimHost host;
    SimWebview webview;
    SimTray tray;
    SimPaths paths;
    ManualClock clock;
    SimAutostart autostart;
    SimUrlOpener url_opener;
    SimNotifier notifier;
    SimThreads threads{clock};
    SimNetworkProbe network;
    SimGlobalHotkeys hotkeys;
    SimKeyStates key_states;
    SimKeyboardLayouts layouts;
    SimForegroundWindow foreground;
    SimSideButtonHooks side_buttons;
    SimToasts toasts;
    SimAudio audio;
    SimProcessTree processes;
    SimSessionWatch session_watch{clock};
    SimIdleTime idle_time;
    SimHttp http;
    SimInstallerLauncher installer_launcher;
    SimHeadsDesktop heads_desktop{webview, foreground};

    // Ports a test puts in place of the simulated ones: real adapters, or wrappers that
    // watch a simulated one. Unset members keep the simulation.
    struct Replaced {
        // A non-null pointer is dereferenced in platform() and passed in place of the simulated
        // member of the same name.
        Host* host = nullptr;
        WebviewShell* webview = nullptr;
        TrayFacility* tray = nullptr;
        Paths* paths = nullptr;
        Clock* clock = nullptr;
        Autostart* autostart = nullptr;
        UrlOpener* url_opener = nullptr;
        Notifier* notifier = nullptr;
        Threads* threads = nullptr;
        NetworkProbe* network = nullptr;
        GlobalHotkeys* hotkeys = nullptr;
        KeyStates* key_states = nullptr;
        KeyboardLayouts* layouts = nullptr;
        ForegroundWindow* foreground = nullptr;
        SideButtonHooks* side_buttons = nullptr;
        MessageToasts* toasts = nullptr;
        AudioSessions* audio = nullptr;
        ProcessTree* processes = nullptr;
        SessionWatch* session_watch = nullptr;
        IdleTime* idle_time = nullptr;
        Http* http = nullptr;
        InstallerLauncher* installer_launcher = nullptr;
        HeadsDesktop* heads_desktop = nullptr;
    };

    // Builds a view made entirely of the simulated members.
    Platform platform() { return platform(Replaced{}); }
    // Each port is chosen on its own, so Replaced{.http = &other} swaps only http. Replacing clock
    // does not rewire threads or session_watch, which keep the ManualClock member they were built
    // with; likewise heads_desktop keeps the simulated webview and foreground.
    Platform platform(const Replaced& with) {
        // The arguments must stay in the order Platform expects, one per port; each conditional
        // yields the port's interface type, whichever side is chosen.
        return Platform{with.host ? *with.host : host,
                        with.webview ? *with.webview : webview,
                        with.tray ? *with.tray : tray,
                        with.paths ? *with.paths : paths,
                        with.clock ? *with.clock : clock,
                        with.autostart ? *with.autostart : autostart,
                        with.url_opener ? *with.url_opener : url_opener,
                        with.notifier ? *with.notifier : notifier,
                        with.threads ? *with.threads : threads,
                        with.network ? *with.network : network,
                        with.hotkeys ? *with.hotkeys : hotkeys,
                        with.key_states ? *with.key_states : key_states,
                        with.layouts ? *with.layouts : layouts,
                        with.foreground ? *with.foreground : foreground,
                        with.side_buttons ? *with.side_buttons : side_buttons,
                        with.toasts ? *with.toasts : toasts,
                        with.audio ? *with.audio : audio,
                        with.processes ? *with.processes : processes,
                        with.session_watch ? *with.session_watch : session_watch,
                        with.idle_time ? *with.idle_time : idle_time,
                        with.http ? *with.http : http,
                        with.installer_launcher ? *with.installer_launcher : installer_launcher,
                        with.heads_desktop ? *with.heads_desktop : heads_desktop};
    }
};

}  // namespace vt::sim
