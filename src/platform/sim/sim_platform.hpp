// Sim: the whole in-memory desktop in one object, with a Platform view for the core.
#pragma once

#include "core/clock.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_host.hpp"
#include "platform/sim/sim_network.hpp"
#include "platform/sim/sim_paths.hpp"
#include "platform/sim/sim_threads.hpp"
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

    Platform platform() {
        return Platform{host,      webview,    tray,     paths,   clock,
                        autostart, url_opener, notifier, threads, network};
    }
};

}  // namespace vt::sim
