// Ports: the desktop's keyboard and mouse as the talk keys see them. Keys are named by their
// W3C KeyboardEvent `code` value ("KeyA", "Space", "F9"), key states and layouts by Windows
// virtual-key codes, so that the core's rules read the same on every desktop.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vt {

// Modifier bits of a parsed shortcut.
enum ModifierBits : std::uint8_t {
    mod_ctrl = 1,
    mod_alt = 2,
    mod_shift = 4,
    mod_super = 8,
};

// A parsed shortcut: modifiers plus one key named by its W3C code, or no key at all for
// a modifiers-only text. Two shortcuts are the same shortcut exactly when these are equal.
struct Shortcut {
    std::uint8_t modifiers = 0;
    std::string key;  // canonical W3C code; empty when the text names no key
    bool has_key() const { return !key.empty(); }
    bool operator==(const Shortcut&) const = default;
};

enum class KeyTransition { pressed, released };

// Why the desktop did not take a shortcut. The user is told different things: a
// combination another program holds may come free, one the desktop keeps never will.
enum class RefusalKind : std::uint8_t {
    taken,            // another registration holds it: another program's, or one of ours
    kept_by_desktop,  // the desktop acts on it itself and never hands it to a program
    unusable,         // it cannot be a global shortcut here: no key, no such key, no desktop
};

struct ShortcutRefusal {
    RefusalKind kind = RefusalKind::unusable;
    std::string detail;  // for diagnostics only
};

using ShortcutRegistration = std::expected<void, ShortcutRefusal>;

// How far the shortcuts (and the side-button hook, which lives on the same desktop) reach.
// X11 grabs made through XWayland see keys only while one of this program's windows has
// the keyboard: the Wayland compositor hands an X client nothing else.
enum class ShortcutReach : std::uint8_t { whole_desktop, own_windows };

// What a shortcut is for. A desktop that asks the user to confirm or change a binding
// shows this to them.
enum class ShortcutPurpose : std::uint8_t { talk, pause };

// What the desktop made of a registration, where the desktop rather than the program has
// the last word (a portal that asks the user). An X11 grab is exactly what was asked, so
// there it never differs from the request.
enum class BindingState : std::uint8_t {
    pending,  // asked for; the desktop has not answered yet (its dialog may be open)
    bound,    // in effect, with the trigger the desktop reports
    refused,  // the desktop (or the user in its dialog) did not bind it
};

struct ShortcutBinding {
    Shortcut shortcut;  // as registered; reports keep naming it whatever the trigger is
    BindingState state = BindingState::pending;
    // The desktop's own words for the trigger that fires it ("Ctrl+Alt+Space", "Press
    // Super+T"); empty when it gave none.
    std::string trigger;
    // The user (or the desktop) bound another trigger than the one asked for.
    bool changed = false;
};

// System-wide keyboard shortcuts. Each registered shortcut reports exactly one `pressed`
// per physical press and one `released` when the key is really up: the adapter removes the
// desktop's auto-repeat.
class GlobalHotkeys {
public:
    virtual ~GlobalHotkeys() = default;
    // Fails when the desktop refuses: another registration holds the combination (a second
    // registration of one already registered here fails too), or the desktop keeps it.
    // Where the desktop decides later (`decides_later`), success means "asked for": the
    // answer arrives through the bindings handler.
    [[nodiscard]] virtual ShortcutRegistration register_shortcut(const Shortcut& shortcut,
                                                                 ShortcutPurpose purpose) = 0;
    // Failures are of no interest to the caller.
    virtual void unregister_shortcut(const Shortcut& shortcut) = 0;
    // Called on the adapter's event thread for every report of a registered shortcut.
    virtual void set_handler(std::function<void(const Shortcut&, KeyTransition)> handler) = 0;
    virtual ShortcutReach reach() const = 0;

    // True where the desktop answers registrations later and may bind another trigger than
    // the one asked for (the user confirms or changes it in the desktop's own dialog).
    virtual bool decides_later() const { return false; }
    // What the desktop bound for each registered shortcut, in registration order.
    virtual std::vector<ShortcutBinding> bindings() const { return {}; }
    // Called on the adapter's thread whenever `bindings()` changes: an answer arrived, the
    // desktop's service went away (all pending again) or came back and bound them again.
    virtual void set_bindings_handler(std::function<void()> handler) { (void)handler; }
};

// Windows virtual-key codes the core reads key states for.
namespace vk {
constexpr std::uint32_t shift = 0x10, control = 0x11, menu = 0x12, escape = 0x1B, space = 0x20;
constexpr std::uint32_t lwin = 0x5B, rwin = 0x5C;
constexpr std::uint32_t lshift = 0xA0, rshift = 0xA1, lcontrol = 0xA2, rcontrol = 0xA3;
constexpr std::uint32_t lmenu = 0xA4, rmenu = 0xA5;
}  // namespace vk

// Whether a key is down right now, whatever window has the focus.
class KeyStates {
public:
    virtual ~KeyStates() = default;
    virtual bool is_down(std::uint32_t virtual_key) = 0;
};

// The keyboard layouts a combination is tried against. A layout handle of 0 or with all
// bits set is never a usable layout.
using LayoutHandle = std::uint64_t;
using KeyboardState = std::array<std::uint8_t, 256>;

class KeyboardLayouts {
public:
    virtual ~KeyboardLayouts() = default;
    // The layout of the foreground window (the desktop's current one when there is none).
    virtual LayoutHandle foreground_layout() = 0;
    // Every layout installed for the user; empty when the desktop cannot tell.
    virtual std::vector<LayoutHandle> installed_layouts() = 0;
    // The scan code of a virtual key in a layout; 0 when it has none.
    virtual std::uint32_t scan_code(std::uint32_t virtual_key, LayoutHandle layout) = 0;
    // The UTF-16 units the key types with the given key state: the count written to `out`,
    // 0 for nothing, negative for a dead key. Never changes the desktop's keyboard state,
    // and a dead key is left pending in the layout until the next call.
    virtual int to_unicode(std::uint32_t virtual_key, std::uint32_t scan_code,
                           const KeyboardState& state, std::span<char16_t> out,
                           LayoutHandle layout) = 0;
};

// The desktop's foreground window, comparable with WebviewShell::native_handle; 0 for none.
class ForegroundWindow {
public:
    virtual ~ForegroundWindow() = default;
    virtual std::uintptr_t current() = 0;
};

// A low-level hook on the mouse side buttons, for the whole desktop. The hook procedure
// sees every side-button press and release (button 1 or 2) and returns true to swallow
// it, so that no other program sees it, or false to pass it on. It runs in the desktop's
// input path: it must never block.
struct SideButtonInput {
    bool down = false;
    std::uint8_t button = 0;
};

class SideButtonHooks {
public:
    virtual ~SideButtonHooks() = default;
    // False where the desktop gives the side buttons only to the program in front (a
    // Wayland session): then no hook can make one a talk key, and none is ever started.
    virtual bool usable() const { return true; }
    // Starts a hook thread and waits until the hook is installed: its id, or 0 when the
    // desktop refused the hook (then no thread keeps running).
    virtual std::uint64_t start(std::function<bool(const SideButtonInput&)> procedure) = 0;
    // Asks that hook thread to remove its hook and end; false when it had already ended.
    virtual bool stop(std::uint64_t id) = 0;
};

}  // namespace vt
