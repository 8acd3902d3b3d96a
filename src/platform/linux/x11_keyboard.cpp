#include "platform/linux/x11_keyboard.hpp"

#include <xcb/xcb.h>
// The keyboard extension's header names a structure member `explicit`, which C++ reads as
// the keyword; the member is never used here.
#define explicit explicit_components
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <string_view>

#include "platform/linux/virtual_keys.hpp"

namespace vt {

void XcbDisconnect::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

namespace {

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Connects to the display; a failed connection is still an object that xcb_disconnect
// must free, so it is returned either way and checked with usable().
XcbConnection connect_to(const std::string& display_name) {
    return XcbConnection(
        xcb_connect(display_name.empty() ? nullptr : display_name.c_str(), nullptr));
}

bool usable(const XcbConnection& connection) {
    return connection && xcb_connection_has_error(connection.get()) == 0;
}

Status connection_status(const XcbConnection& connection) {
    if (!usable(connection)) return fail("the X display could not be opened");
    return ok();
}

xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
    auto cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

bool is_dead_key(xkb_keysym_t keysym) {
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) <= 0) return false;
    return std::string_view(name).starts_with("dead_");
}

// Appends one code point as UTF-16; false when `out` has no room for all of it.
bool append_utf16(char32_t point, std::span<char16_t> out, std::size_t& written) {
    if (point < 0x10000) {
        if (written >= out.size()) return false;
        out[written++] = static_cast<char16_t>(point);
        return true;
    }
    if (written + 2 > out.size()) return false;
    char32_t offset = point - 0x10000;
    out[written++] = static_cast<char16_t>(0xD800 + (offset >> 10));
    out[written++] = static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
    return true;
}

bool state_down(const KeyboardState& state, std::initializer_list<std::uint32_t> keys) {
    for (auto key : keys)
        if ((state[key] & 0x80) != 0) return true;
    return false;
}

}  // namespace

// --- key states ---

X11KeyStates::X11KeyStates(const std::string& display_name)
    : connection_(connect_to(display_name)) {}

Status X11KeyStates::connected() const {
    return connection_status(connection_);
}

bool X11KeyStates::is_down(std::uint32_t virtual_key) {
    if (!usable(connection_)) return false;
    auto keycodes = x_keycodes_of_virtual_key(virtual_key);
    if (keycodes.empty()) return false;
    xcb_connection_t* connection = connection_.get();
    Reply<xcb_query_keymap_reply_t> reply(
        xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr));
    if (!reply) return false;
    for (unsigned keycode : keycodes) {
        if (keycode / 8 >= sizeof reply->keys) continue;
        if ((reply->keys[keycode / 8] & (1u << (keycode % 8))) != 0) return true;
    }
    return false;
}

// --- layouts ---

X11KeyboardLayouts::X11KeyboardLayouts(const std::string& display_name)
    : connection_(connect_to(display_name)) {
    if (!usable(connection_)) {
        error_ = "the X display could not be opened";
        return;
    }
    xcb_connection_t* connection = connection_.get();
    std::uint8_t first_error = 0;
    if (xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                    XKB_X11_MIN_MINOR_XKB_VERSION,
                                    XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                    &first_event_, &first_error) == 0) {
        error_ = "the X server has no keyboard extension";
        return;
    }
    device_ = xkb_x11_get_core_keyboard_device_id(connection);
    context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (device_ < 0 || context_ == nullptr) {
        error_ = "the X keyboard could not be read";
        return;
    }
    // Keymap changes arrive as notifications on this connection; refresh() reads them.
    constexpr std::uint16_t events =
        XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    constexpr std::uint16_t map_parts =
        XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
        XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
        XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
    xcb_xkb_select_events_details_t details{};
    details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
    details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
    auto cookie =
        xcb_xkb_select_events_aux_checked(connection, static_cast<xcb_xkb_device_spec_t>(device_),
                                          events, 0, 0, map_parts, map_parts, &details);
    Reply<xcb_generic_error_t> refused(xcb_request_check(connection, cookie));
    if (refused) error_ = "the X server refused keyboard notifications";
}

X11KeyboardLayouts::~X11KeyboardLayouts() {
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    if (context_ != nullptr) xkb_context_unref(context_);
}

Status X11KeyboardLayouts::connected() const {
    if (!error_.empty()) return fail(error_);
    return ok();
}

bool X11KeyboardLayouts::reload_keymap() {
    xcb_connection_t* connection = connection_.get();
    device_ = xkb_x11_get_core_keyboard_device_id(connection);
    if (device_ < 0) return false;
    xkb_keymap* fresh =
        xkb_x11_keymap_new_from_device(context_, connection, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (fresh == nullptr) return false;
    if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
    keymap_ = fresh;
    return true;
}

X11KeyboardLayouts::Live X11KeyboardLayouts::refresh() {
    if (!error_.empty() || !usable(connection_)) return {};
    xcb_connection_t* connection = connection_.get();
    Reply<xcb_xkb_get_state_reply_t> state(xcb_xkb_get_state_reply(
        connection, xcb_xkb_get_state(connection, static_cast<xcb_xkb_device_spec_t>(device_)),
        nullptr));
    // Everything the server sent before that reply is queued now: a keymap change made
    // before this call has announced itself.
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_queued_event(connection)}) {
        if (event->response_type == 0) continue;  // an error of a request nobody waits for
        if ((event->response_type & 0x7F) != first_event_) continue;
        // Byte 1 of every keyboard extension event says which one it is.
        auto kind = reinterpret_cast<const std::uint8_t*>(event.get())[1];
        if (kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY) keymap_stale_ = true;
    }
    if (keymap_stale_ && reload_keymap()) keymap_stale_ = false;
    if (!state || keymap_ == nullptr) return {};
    return {keymap_, state->group};
}

LayoutHandle X11KeyboardLayouts::foreground_layout() {
    std::lock_guard held(mutex_);
    Live live = refresh();
    if (live.keymap == nullptr || live.group >= xkb_keymap_num_layouts(live.keymap)) return 0;
    return LayoutHandle{live.group} + 1;
}

std::vector<LayoutHandle> X11KeyboardLayouts::installed_layouts() {
    std::lock_guard held(mutex_);
    Live live = refresh();
    std::vector<LayoutHandle> layouts;
    if (live.keymap == nullptr) return layouts;
    for (xkb_layout_index_t group = 0; group < xkb_keymap_num_layouts(live.keymap); ++group)
        layouts.push_back(LayoutHandle{group} + 1);
    return layouts;
}

std::uint32_t X11KeyboardLayouts::scan_code(std::uint32_t virtual_key, LayoutHandle layout) {
    std::lock_guard held(mutex_);
    Live live = refresh();
    if (live.keymap == nullptr || layout == 0 || layout > xkb_keymap_num_layouts(live.keymap))
        return 0;
    for (unsigned keycode : x_keycodes_of_virtual_key(virtual_key)) {
        if (keycode < xkb_keymap_min_keycode(live.keymap) ||
            keycode > xkb_keymap_max_keycode(live.keymap))
            continue;
        return keycode;
    }
    return 0;
}

// On Windows Ctrl+Alt is AltGr, so Ctrl+Alt+E types "€" on a German layout. On X it is
// not: AltGr is a modifier of its own (ISO_Level3_Shift), and Ctrl and Alt stay shortcut
// modifiers that applications read as such, so Ctrl+Alt+E is a shortcut on every ordinary
// layout. A key types a character with Ctrl or Alt held only when its key type uses Ctrl
// or Alt to pick a level (the modifier is consumed), as a layout can define. Consumed is
// meant as GTK reads it: the modifier changes the level the key is at. A modifier that is
// merely in the key type's mask but changes nothing with this combination is left for the
// application as a shortcut modifier. The character is the one of that level, not a
// Ctrl-transformed control code.
int X11KeyboardLayouts::to_unicode(std::uint32_t virtual_key, std::uint32_t scan_code,
                                   const KeyboardState& state, std::span<char16_t> out,
                                   LayoutHandle layout) {
    std::lock_guard held(mutex_);
    Live live = refresh();
    xkb_keymap* keymap = live.keymap;
    if (keymap == nullptr || layout == 0 || layout > xkb_keymap_num_layouts(keymap)) return 0;
    auto keycodes = x_keycodes_of_virtual_key(virtual_key);
    if (keycodes.empty()) return 0;
    // The scan code picks between the keys of one virtual key (the two Enter keys);
    // otherwise the main key is meant.
    xkb_keycode_t keycode = keycodes.front();
    for (unsigned candidate : keycodes)
        if (candidate == scan_code) keycode = candidate;
    if (keycode < xkb_keymap_min_keycode(keymap) || keycode > xkb_keymap_max_keycode(keymap))
        return 0;

    xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    xkb_mod_index_t alt = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_ALT);
    xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    bool control_down = state_down(state, {vk::control, vk::lcontrol, vk::rcontrol});
    bool alt_down = state_down(state, {vk::menu, vk::lmenu, vk::rmenu});
    bool shift_down = state_down(state, {vk::shift, vk::lshift, vk::rshift});
    xkb_mod_mask_t mods = 0;
    auto add = [&](bool down, xkb_mod_index_t index) {
        if (down && index != XKB_MOD_INVALID && index < 32) mods |= xkb_mod_mask_t{1} << index;
    };
    add(control_down, control);
    add(alt_down, alt);
    add(shift_down, shift);

    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> key_state(xkb_state_new(keymap),
                                                                     &xkb_state_unref);
    if (!key_state) return 0;
    xkb_state_update_mask(key_state.get(), mods, 0, 0, 0, 0,
                          static_cast<xkb_layout_index_t>(layout - 1));

    auto consumed = [&](bool down, xkb_mod_index_t index) {
        return down && index != XKB_MOD_INVALID &&
               xkb_state_mod_index_is_consumed2(key_state.get(), keycode, index,
                                                XKB_CONSUMED_MODE_GTK) == 1;
    };
    bool shortcut_modifiers =
        (control_down && control != XKB_MOD_INVALID) || (alt_down && alt != XKB_MOD_INVALID);
    if (shortcut_modifiers && !consumed(control_down, control) && !consumed(alt_down, alt))
        return 0;

    const xkb_keysym_t* keysyms = nullptr;
    int count = xkb_state_key_get_syms(key_state.get(), keycode, &keysyms);
    std::size_t written = 0;
    for (int at = 0; at < count; ++at) {
        if (is_dead_key(keysyms[at])) return -1;
        char32_t point = xkb_keysym_to_utf32(keysyms[at]);
        if (point == 0) continue;
        if (!append_utf16(point, out, written)) break;
    }
    return static_cast<int>(written);
}

// --- foreground window ---

namespace {

// A WINDOW-typed property of one window; 0 when it is missing or the window is gone.
xcb_window_t window_property(xcb_connection_t* connection, xcb_window_t window,
                             xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return 0;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_WINDOW, 0, 1),
        nullptr));
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) < 4)
        return 0;
    return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
}

bool has_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return false;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_ANY, 0, 0),
        nullptr));
    return reply && reply->type != XCB_ATOM_NONE;
}

}  // namespace

X11ForegroundWindow::X11ForegroundWindow(const std::string& display_name)
    : connection_(connect_to(display_name)) {
    if (!usable(connection_)) return;
    xcb_connection_t* connection = connection_.get();
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem > 0) root_ = screens.data->root;
    active_atom_ = intern(connection, "_NET_ACTIVE_WINDOW");
    wm_check_atom_ = intern(connection, "_NET_SUPPORTING_WM_CHECK");
    wm_state_atom_ = intern(connection, "WM_STATE");
}

Status X11ForegroundWindow::connected() const {
    if (root_ == 0) return fail("the X display could not be opened");
    return connection_status(connection_);
}

std::uintptr_t X11ForegroundWindow::current() {
    if (root_ == 0 || !usable(connection_)) return 0;
    xcb_connection_t* connection = connection_.get();
    // A window manager that ended leaves its last _NET_ACTIVE_WINDOW behind; the property
    // counts only while the manager's check window exists and names itself.
    xcb_window_t check = window_property(connection, root_, wm_check_atom_);
    if (check != 0 && window_property(connection, check, wm_check_atom_) == check) {
        if (xcb_window_t active = window_property(connection, root_, active_atom_); active != 0)
            return active;
    }
    return focused_top_level();
}

// The input focus may sit on a child of a top-level window (GDK focuses a hidden child of
// its toplevels) and, under a window manager, the top-level child of the root is the
// manager's frame. So walk up to the root's child, then down to the application's window,
// the one with WM_STATE (as xprop and xdotool find it); without a window manager nothing
// has WM_STATE and the root's child is the application's window.
std::uint32_t X11ForegroundWindow::focused_top_level() {
    xcb_connection_t* connection = connection_.get();
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    if (!focus) return 0;
    xcb_window_t window = focus->focus;
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) return 0;

    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
        if (!tree) return 0;  // the window went away meanwhile
        if (tree->parent == root_ || tree->parent == XCB_NONE) break;
        window = tree->parent;
    }
    if (has_property(connection, window, wm_state_atom_)) return window;

    // Breadth first, bounded: a frame holds the client near the top.
    constexpr std::size_t search_limit = 64;
    std::deque<xcb_window_t> pending{window};
    for (std::size_t visited = 0; !pending.empty() && visited < search_limit; ++visited) {
        xcb_window_t next = pending.front();
        pending.pop_front();
        Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection, xcb_query_tree(connection, next), nullptr));
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int at = 0; at < xcb_query_tree_children_length(tree.get()); ++at) {
            if (has_property(connection, children[at], wm_state_atom_)) return children[at];
            pending.push_back(children[at]);
        }
    }
    return window;
}

}  // namespace vt
