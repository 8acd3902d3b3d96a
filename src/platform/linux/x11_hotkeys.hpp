// Linux adapter: system-wide keyboard shortcuts on X11. Each shortcut is a passive key grab
// on the root window, taken for every combination of the lock keys (Caps, Num and Scroll
// Lock) so that a lit lock key does not disable it; the desktop's auto-repeat is removed so
// that a held key reports one press and one release.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/keys.hpp"

namespace vt {

// Owns an X connection of its own and an event thread ("vt-hotkeys") that reads the grabbed
// keys and calls the handler. The connection is used only under one mutex, shared by the
// event thread and the callers of register/unregister, so every method may be called from
// any thread; the handler is called without that mutex held, so it may register and
// unregister shortcuts itself.
class X11GlobalHotkeys final : public GlobalHotkeys {
public:
    // How the server sends a held key's repeats to this connection.
    enum class Repeats {
        presses_only,        // asks for detectable auto-repeat: presses without releases
        release_press_pairs  // the X default, as on servers without detectable auto-repeat
    };

    // display_name: an X display such as ":1"; empty means $DISPLAY. Either way of
    // repeating gives the same reports; the second exists for servers that cannot do the
    // first and for proving that it does. reach: what the session lets the grabs see, which
    // the X server cannot tell (XWayland grants grabs that fire only in its own windows).
    explicit X11GlobalHotkeys(const std::string& display_name = {},
                              Repeats repeats = Repeats::presses_only,
                              ShortcutReach reach = ShortcutReach::whole_desktop);
    ~X11GlobalHotkeys() override;
    X11GlobalHotkeys(const X11GlobalHotkeys&) = delete;
    X11GlobalHotkeys& operator=(const X11GlobalHotkeys&) = delete;

    // Whether the display could be opened; every registration fails when it could not.
    [[nodiscard]] Status connected() const;

    // A letter grabs the key that shows it in the keyboard's current group when the
    // shortcut is registered (layout_letters.hpp); every other key its position.
    [[nodiscard]] ShortcutRegistration register_shortcut(const Shortcut& shortcut,
                                                         ShortcutPurpose purpose) override;
    void unregister_shortcut(const Shortcut& shortcut) override;
    void set_handler(std::function<void(const Shortcut&, KeyTransition)> handler) override;
    ShortcutReach reach() const override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vt
