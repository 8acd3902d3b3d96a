// Linux adapters: the keyboard as the talk keys read it on X11 — which keys are down now,
// the keyboard layouts (the groups of the X keymap) and what a key types in one of them.
// Each object owns an XCB connection of its own: XCB reports a protocol error to the request
// that caused it (not to Xlib's one handler for the whole process, which GDK owns) and may be
// used from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/keys.hpp"
#include "platform/linux/x11_xcb.hpp"

struct xkb_context;
struct xkb_keymap;

namespace vt {

// Whether keys are down, from the server's key bitmap (QueryKeymap). Called from the main
// thread and the side-button event thread; XCB serialises the requests itself.
class X11KeyStates final : public KeyStates {
public:
    // display_name: an X display such as ":1"; empty means $DISPLAY.
    explicit X11KeyStates(const std::string& display_name = {});
    // Whether the display could be opened; every key reads as up when it could not.
    [[nodiscard]] Status connected() const;

    // A generic virtual key (Shift 0x10, Ctrl 0x11, Alt 0x12) is down when either of its
    // keys is. Right Alt (0xA5) is the physical key right of the space bar, whatever the
    // layout makes of it (Alt_R or AltGr), just as VK_RMENU is on Windows.
    bool is_down(std::uint32_t virtual_key) override;

private:
    XcbConnection connection_;
};

// The groups of the X keymap as keyboard layouts: handle = group index + 1, so that no
// layout is ever 0. X has one current group for the whole keyboard, not one per window,
// so the foreground window's layout is that group. Every call first reads the keyboard's
// state from the server; that round trip also delivers any keymap change notification
// sent before it, and the keymap is then read again, so a change of layouts (setxkbmap,
// the desktop's settings) is seen at the next call.
class X11KeyboardLayouts final : public KeyboardLayouts {
public:
    explicit X11KeyboardLayouts(const std::string& display_name = {});
    ~X11KeyboardLayouts() override;
    X11KeyboardLayouts(const X11KeyboardLayouts&) = delete;
    X11KeyboardLayouts& operator=(const X11KeyboardLayouts&) = delete;

    // Whether the display could be opened and has the keyboard extension.
    [[nodiscard]] Status connected() const;

    LayoutHandle foreground_layout() override;
    std::vector<LayoutHandle> installed_layouts() override;
    // The X keycode of the virtual key's physical key in the layout: for a letter the key
    // that shows it in that group, as the global shortcuts grab it (layout_letters.hpp);
    // for every other key its position, the same in every group. 0 when there is none or
    // the layout does not exist.
    std::uint32_t scan_code(std::uint32_t virtual_key, LayoutHandle layout) override;
    // What the key types in the group with Ctrl (0x11, 0xA2, 0xA3), Alt (0x12, 0xA4, 0xA5)
    // and Shift (0x10, 0xA0, 0xA1) as the state bytes say. Works on a private keyboard
    // state, so the real one is never touched and no dead key is ever left pending.
    int to_unicode(std::uint32_t virtual_key, std::uint32_t scan_code, const KeyboardState& state,
                   std::span<char16_t> out, LayoutHandle layout) override;

private:
    struct Live {
        xkb_keymap* keymap = nullptr;  // null when it could not be read
        unsigned group = 0;            // the keyboard's effective group
    };
    // Reads the current group and reloads the keymap after a change notification.
    // Called with mutex_ held.
    Live refresh();
    bool reload_keymap();

    std::mutex mutex_;
    XcbConnection connection_;
    std::string error_;
    std::int32_t device_ = -1;
    std::uint8_t first_event_ = 0;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    bool keymap_stale_ = true;
};

}  // namespace vt
