#include "platform/linux/x11_keyboard.hpp"

#include <xcb/xcb.h>
// The keyboard extension's header names a structure member `explicit`, which C++ reads as
// the keyword; the member is never used here.
#define explicit explicit_components
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/layout_letters.hpp"
#include "platform/linux/virtual_keys.hpp"

namespace vt {

using xcb::connect_to;
using xcb::connection_status;
using xcb::Reply;
using xcb::usable;

namespace {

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

// The keys a virtual key stands for in one group, the main key first: a letter the key that
// shows it there (layout_letters.hpp), as Windows maps a letter's virtual key in each
// layout; every other virtual key its positions.
std::vector<unsigned> keycodes_in_group(xkb_keymap* keymap, xkb_layout_index_t group,
                                        std::uint32_t virtual_key) {
    constexpr std::uint32_t virtual_key_a = 0x41, virtual_key_z = 0x5A;
    if (virtual_key < virtual_key_a || virtual_key > virtual_key_z)
        return x_keycodes_of_virtual_key(virtual_key);
    auto letter_on_key = [&](unsigned keycode) -> std::optional<char> {
        if (keycode < xkb_keymap_min_keycode(keymap) || keycode > xkb_keymap_max_keycode(keymap))
            return std::nullopt;
        xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(keymap, keycode);
        if (layouts == 0) return std::nullopt;
        const xkb_keysym_t* keysyms = nullptr;
        // A key with fewer groups than the keymap wraps the group, XKB's default.
        if (xkb_keymap_key_get_syms_by_level(keymap, keycode, group % layouts, 0, &keysyms) != 1)
            return std::nullopt;
        return letter_of_keysym(keysyms[0]);
    };
    return {keycode_of_letter(static_cast<char>(virtual_key), letter_on_key)};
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
    auto group = static_cast<xkb_layout_index_t>(layout - 1);
    for (unsigned keycode : keycodes_in_group(live.keymap, group, virtual_key)) {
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
    auto keycodes =
        keycodes_in_group(keymap, static_cast<xkb_layout_index_t>(layout - 1), virtual_key);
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

}  // namespace vt
