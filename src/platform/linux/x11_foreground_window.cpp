#include "platform/linux/x11_foreground_window.hpp"

#include <xcb/xcb.h>

#include <cstddef>
#include <deque>
#include <string_view>

namespace vt {

using xcb::connect_to;
using xcb::connection_status;
using xcb::Reply;
using xcb::usable;

namespace {

xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
    auto cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection, cookie, nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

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
