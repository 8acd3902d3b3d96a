// The bundle of ports handed to the core at start-up. Each adapter set (sim, linux)
// fills one of these; the core never names an adapter.
#pragma once

#include "core/clock.hpp"
#include "platform/audio.hpp"
#include "platform/desktop.hpp"
#include "platform/heads_desktop.hpp"
#include "platform/host.hpp"
#include "platform/http.hpp"
#include "platform/idle_time.hpp"
#include "platform/installer_launcher.hpp"
#include "platform/keys.hpp"
#include "platform/network.hpp"
#include "platform/paths.hpp"
#include "platform/process_tree.hpp"
#include "platform/session_watch.hpp"
#include "platform/threads.hpp"
#include "platform/toasts.hpp"
#include "platform/tray.hpp"
#include "platform/webview.hpp"

namespace vt {

struct Platform {
    Host& host;
    WebviewShell& webview;
    TrayFacility& tray;
    Paths& paths;
    Clock& clock;
    Autostart& autostart;
    UrlOpener& url_opener;
    Notifier& notifier;
    Threads& threads;
    NetworkProbe& network;
    GlobalHotkeys& hotkeys;
    KeyStates& key_states;
    KeyboardLayouts& layouts;
    ForegroundWindow& foreground;
    SideButtonHooks& side_buttons;
    MessageToasts& toasts;
    AudioSessions& audio;
    ProcessTree& processes;
    SessionWatch& session_watch;
    IdleTime& idle_time;
    Http& http;
    InstallerLauncher& installer_launcher;
    HeadsDesktop& heads_desktop;
};

}  // namespace vt
