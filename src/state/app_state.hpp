// State: the one shared record. Each section is its own struct behind its own mutex
// (Guarded), so no field is reached without its lock. Lock order where two are held at
// once: hotkeys before talk timing; the four update sections as update check, previous
// version, staged update, update events. The tray section is never held with another.
// A feature adds its section in a header of its own beside this one.
#pragma once

#include "core/guarded.hpp"
#include "state/keys_sections.hpp"
#include "state/toast_section.hpp"
#include "state/tray_section.hpp"
#include "state/update_sections.hpp"

namespace vt {

struct AppState {
    Guarded<TraySection> tray;
    Guarded<TalkTimingSection> talk;
    Guarded<HotkeysSection> hotkeys;
    Guarded<ShortcutChangeLog> shortcut_changes;
    Guarded<ToastSection> toasts;
    Guarded<RingSection> ring;
    Guarded<UpdateCheckSection> update_check;
    Guarded<PreviousVersionSection> previous_version;
    Guarded<StagedUpdateSection> staged_update;
    Guarded<UpdateEventsSection> update_events;
};

}  // namespace vt
