// Linux adapter: system-wide shortcuts through the desktop portal's GlobalShortcuts
// interface, the only way a Wayland desktop hands keys to a program whose windows are not
// in front. The desktop, not the program, has the last word: it (or the user in its dialog)
// binds, changes or refuses each shortcut some time after it was asked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/keys.hpp"

namespace vt {

struct PortalHotkeysOptions {
    // The session bus's address; empty means the user's session bus.
    std::string bus_address;
    // Named in the descriptions the desktop's dialog shows ("Talk in Vellumtide Talk").
    std::string product_name;
    // The application id registered with the portal (the desktop entry's base name), under
    // which the desktop keeps the shortcuts; empty registers none.
    std::string app_id;
};

// Talks to the portal on a bus connection and thread ("vt-portal-keys") with a main
// context of their own, so a press never waits for the GTK main loop. Every method may be
// called from any thread; the handlers are called on that thread with no lock held.
//
// The registered set lives in one portal session: any change of the set closes the session
// and binds the whole set in a new one, since a portal may refuse a second bind on a
// session. When the portal leaves the bus every key held down is released at once and all
// bindings go back to pending; when it returns the set is bound again in a new session.
class PortalGlobalHotkeys final : public GlobalHotkeys {
public:
    explicit PortalGlobalHotkeys(PortalHotkeysOptions options);
    ~PortalGlobalHotkeys() override;
    PortalGlobalHotkeys(const PortalGlobalHotkeys&) = delete;
    PortalGlobalHotkeys& operator=(const PortalGlobalHotkeys&) = delete;

    // Succeeds when asked for: the portal's answer comes through the bindings handler. A
    // shortcut already registered here is refused as taken; one with no key is unusable.
    [[nodiscard]] ShortcutRegistration register_shortcut(const Shortcut& shortcut,
                                                         ShortcutPurpose purpose) override;
    void unregister_shortcut(const Shortcut& shortcut) override;
    void set_handler(std::function<void(const Shortcut&, KeyTransition)> handler) override;
    ShortcutReach reach() const override { return ShortcutReach::whole_desktop; }

    bool decides_later() const override { return true; }
    std::vector<ShortcutBinding> bindings() const override;
    void set_bindings_handler(std::function<void()> handler) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vt
