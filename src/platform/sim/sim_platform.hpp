// Sim: the whole in-memory desktop in one object, with a Platform view for the core.
#pragma once

#include "core/clock.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_host.hpp"
#include "platform/sim/sim_idle_time.hpp"
#include "platform/sim/sim_keys.hpp"
#include "platform/sim/sim_network.hpp"
#include "platform/sim/sim_paths.hpp"
#include "platform/sim/sim_session_watch.hpp"
#include "platform/sim/sim_threads.hpp"
#include "platform/sim/sim_toasts.hpp"
#include "platform/sim/sim_tray.hpp"
#include "platform/sim/sim_webview.hpp"

namespace vt::sim {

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

    Platform platform() {
        return Platform{host,      webview,    tray,      paths,         clock,
                        autostart, url_opener, notifier,  threads,       network,
                        hotkeys,   key_states, layouts,   foreground,    side_buttons,
                        toasts,    audio,      processes, session_watch, idle_time};
    }
};

}  // namespace vt::sim
