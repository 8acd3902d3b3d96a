/*
 * Gives the chat-heads overlay what it needs from an X11 desktop over an XCB connection of its
 * own: window facts, monitors, work area and scale, placement above other windows, input and
 * bounding shapes, and focus. The root window's facts are cached in facts_ and dropped when
 * handle_events sees a property, RandR or destroy notice that touches them, or after a second.
 * handle_events runs from a GLib fd source and at the start of most calls through ready().
 * Requests are sent in batches and their replies collected afterwards, and round_trips_ counts
 * each wait. topmost_ keeps the placed window, which is raised again when, with no window manager
 * running, another window is mapped or moved.
 */
#include "platform/linux/x11_heads_desktop.hpp"

#include <glib-unix.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <span>
#include <utility>

#include "platform/linux/x11_region_raster.hpp"

namespace vt {

using xcb::connect_to;
using xcb::connection_status;
using xcb::Reply;
using xcb::usable;

namespace {

// The facts of the root window are read again after this long even when the server reported
// no change, in case a change came in a way no event tells (a monitor set by a client, a
// manager that ended without removing its properties).
constexpr auto facts_lifetime = std::chrono::seconds(1);

// What no_capture_exclusion_reason returns; set_capture_exclusion always answers false here.
constexpr std::string_view no_capture_exclusion_text =
    "This desktop can't hide chat heads from screen sharing, so they are off.";

// The add action of a _NET_WM_STATE client message, sent with ABOVE by place_topmost and
// raise_topmost.
constexpr std::uint32_t state_add = 1;
// Requests sent on the user's behalf by a pager or taskbar: managers obey them without the
// focus-stealing checks applications get.
constexpr std::uint32_t source_pager = 2;
constexpr std::uint32_t iconic_state = 3;  // ICCCM WM_STATE
constexpr std::uint32_t input_hint = 1;    // ICCCM WM_HINTS flag
// The Motif hints flag that marks the decorations field as given; with that field 0, make_overlay
// asks for no decorations.
constexpr std::uint32_t motif_decorations = 2;

// Interned together in the constructor; the order must match the targets array there, which stores
// each answer in the Atoms field at the same index.
constexpr std::array atom_names{
    "_NET_ACTIVE_WINDOW",
    "_NET_SUPPORTING_WM_CHECK",
    "WM_STATE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_SKIP_PAGER",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_STATE_FULLSCREEN",
    "_NET_WM_STATE_HIDDEN",
    "_MOTIF_WM_HINTS",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WORKAREA",
    "_NET_CURRENT_DESKTOP",
    "_NET_FRAME_EXTENTS",
};

// Window handles are 32-bit X ids: 0 and anything wider are refused, and every public method then
// returns its failure value.
std::optional<xcb_window_t> as_window(std::uintptr_t handle) {
    if (handle == 0 || handle > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<xcb_window_t>(handle);
}

Reply<xcb_get_property_reply_t> property_reply(xcb_connection_t* connection,
                                               xcb_get_property_cookie_t cookie) {
    return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(connection, cookie, nullptr));
}

// Only sends the request. longs is the length in 32-bit units, and property_reply collects the
// answer later, so that several requests share one wait.
xcb_get_property_cookie_t ask_property(xcb_connection_t* connection, xcb_window_t window,
                                       xcb_atom_t property, xcb_atom_t type, std::uint32_t longs) {
    return xcb_get_property(connection, 0, window, property, type, 0, longs);
}

// The 32-bit values of a property reply; empty when it is missing or of another format.
std::span<const std::uint32_t> values32(const Reply<xcb_get_property_reply_t>& reply) {
    // The value length is in bytes: 8 bytes give 2 values. A missing property comes back with
    // format 0 and so gives an empty span.
    if (!reply || reply->format != 32) return {};
    auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    return {static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())), count};
}

std::string_view text(const Reply<xcb_get_property_reply_t>& reply) {
    // Only 8-bit properties count as text; the view points into the reply and lives only as long
    // as it does.
    if (!reply || reply->format != 8) return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
}

bool contains(std::span<const std::uint32_t> values, std::uint32_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Edges are half-open: (0,0,10,10) and (10,0,20,10) only touch, give right == left and so no
// intersection.
std::optional<PixelRect> intersection(const PixelRect& a, const PixelRect& b) {
    PixelRect cut{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                  std::min(a.bottom, b.bottom)};
    if (cut.right <= cut.left || cut.bottom <= cut.top) return std::nullopt;
    return cut;
}

// The covered area, 0 for rectangles that do not meet; monitor_of compares these.
std::int64_t overlap(const PixelRect& a, const PixelRect& b) {
    auto cut = intersection(a, b);
    return cut ? cut->width() * cut->height() : 0;
}

// X coordinates are 16 bits wide; parts beyond them could never be on a screen.
std::optional<xcb_rectangle_t> to_x_rectangle(const PixelRect& rect) {
    // A rect from -40000 to 100 becomes -32768 to 100; one wholly beyond the range, say 40000 to
    // 41000, clamps to 32767 on both sides and is dropped.
    constexpr std::int32_t low = std::numeric_limits<std::int16_t>::min();
    constexpr std::int32_t high = std::numeric_limits<std::int16_t>::max();
    std::int32_t left = std::clamp(rect.left, low, high);
    std::int32_t top = std::clamp(rect.top, low, high);
    std::int32_t right = std::clamp(rect.right, low, high);
    std::int32_t bottom = std::clamp(rect.bottom, low, high);
    if (right <= left || bottom <= top) return std::nullopt;
    return xcb_rectangle_t{static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                           static_cast<std::uint16_t>(right - left),
                           static_cast<std::uint16_t>(bottom - top)};
}

// Xft.dpi from the resource database text ("Xft.dpi:\t96\n..."), when it is a positive number.
std::optional<double> dpi_of(std::string_view resources) {
    // The first line that starts with the key decides: "Xft.dpi:\t144" gives 144 once the blanks
    // are skipped, while "Xft.dpi: none" or "Xft.dpi: 0" gives none without looking further down.
    constexpr std::string_view key = "Xft.dpi:";
    while (!resources.empty()) {
        auto end = resources.find('\n');
        std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view{} : resources.substr(end + 1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        double value = 0;
        auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (error != std::errc{} || !std::isfinite(value) || value <= 0) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

// Atom ids for the names in atom_names; a name the server did not intern stays XCB_ATOM_NONE.
struct X11HeadsDesktop::Atoms {
    xcb_atom_t active = XCB_ATOM_NONE;
    xcb_atom_t wm_check = XCB_ATOM_NONE;
    xcb_atom_t wm_state = XCB_ATOM_NONE;
    xcb_atom_t net_state = XCB_ATOM_NONE;
    xcb_atom_t skip_taskbar = XCB_ATOM_NONE;
    xcb_atom_t skip_pager = XCB_ATOM_NONE;
    xcb_atom_t above = XCB_ATOM_NONE;
    xcb_atom_t fullscreen = XCB_ATOM_NONE;
    xcb_atom_t hidden = XCB_ATOM_NONE;
    xcb_atom_t motif_hints = XCB_ATOM_NONE;
    xcb_atom_t window_type = XCB_ATOM_NONE;
    xcb_atom_t type_utility = XCB_ATOM_NONE;
    xcb_atom_t type_desktop = XCB_ATOM_NONE;
    xcb_atom_t type_dock = XCB_ATOM_NONE;
    xcb_atom_t workarea = XCB_ATOM_NONE;
    xcb_atom_t current_desktop = XCB_ATOM_NONE;
    xcb_atom_t frame_extents = XCB_ATOM_NONE;
};

X11HeadsDesktop::X11HeadsDesktop(const std::string& display_name,
                                 std::function<Clock::time_point()> now)
    : connection_(connect_to(display_name)),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      atoms_(std::make_unique<Atoms>()) {
    // Any early return leaves root_ 0, which connected() reports and ready() refuses, so no method
    // uses the connection.
    if (!usable(connection_)) return;
    xcb_connection_t* connection = connection_.get();
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    if (screens.rem == 0) return;
    root_visual_ = screens.data->root_visual;
    root_depth_ = screens.data->root_depth;
    screen_width_ = screens.data->width_in_pixels;
    screen_height_ = screens.data->height_in_pixels;

    // Everything asked at once, then the answers collected: one wait instead of twenty.
    std::array<xcb_intern_atom_cookie_t, atom_names.size()> cookies{};
    for (std::size_t at = 0; at < atom_names.size(); ++at)
        cookies[at] = xcb_intern_atom(
            connection, 0, static_cast<std::uint16_t>(std::strlen(atom_names[at])), atom_names[at]);
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    const xcb_query_extension_reply_t* shape = xcb_get_extension_data(connection, &xcb_shape_id);
    std::optional<xcb_randr_query_version_cookie_t> randr_version;
    // Monitors come from RandR 1.5's GetMonitors. The version is asked now and read below, so its
    // wait is shared with the atoms'.
    if (randr != nullptr && randr->present != 0)
        randr_version = xcb_randr_query_version(connection, 1, 5);
    std::optional<xcb_shape_query_version_cookie_t> shape_version;
    if (shape != nullptr && shape->present != 0)
        shape_version = xcb_shape_query_version(connection);

    std::array<xcb_atom_t, atom_names.size()> atoms{};
    for (std::size_t at = 0; at < atom_names.size(); ++at) {
        Reply<xcb_intern_atom_reply_t> reply(
            counted(xcb_intern_atom_reply(connection, cookies[at], nullptr)));
        atoms[at] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
    Atoms& a = *atoms_;
    std::array<xcb_atom_t*, atom_names.size()> targets{
        &a.active,          &a.wm_check,     &a.wm_state,     &a.net_state, &a.skip_taskbar,
        &a.skip_pager,      &a.above,        &a.fullscreen,   &a.hidden,    &a.motif_hints,
        &a.window_type,     &a.type_utility, &a.type_desktop, &a.type_dock, &a.workarea,
        &a.current_desktop, &a.frame_extents};
    for (std::size_t at = 0; at < atom_names.size(); ++at) *targets[at] = atoms[at];

    if (randr_version) {
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(connection, *randr_version, nullptr));
        // Only 1.5 or later turns on read_monitors' RandR path; otherwise it falls back to the
        // whole screen.
        randr_monitors_ = version && (version->major_version > 1 ||
                                      (version->major_version == 1 && version->minor_version >= 5));
        // RandR events arrive with codes offset by first_event; handle_events skips its RandR
        // branch while this base is 0.
        randr_event_base_ = randr->first_event;
        // Screen, CRTC and output changes all drop the cached facts in handle_events.
        xcb_randr_select_input(connection, screens.data->root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    if (shape_version) {
        Reply<xcb_shape_query_version_reply_t> version(
            xcb_shape_query_version_reply(connection, *shape_version, nullptr));
        // Input shapes need Shape 1.1; without it set_region sets the bounding shape only.
        input_shape_ = version && (version->major_version > 1 ||
                                   (version->major_version == 1 && version->minor_version >= 1));
    }

    // Hear of every change to the facts the overlay's periodic calls read, so that they can
    // be kept between calls.
    std::uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // PropertyChange brings the root properties facts() reads; SubstructureNotify brings top-level
    // maps, moves and destroys, which handle_events uses for restacking.
    xcb_change_window_attributes(connection, screens.data->root, XCB_CW_EVENT_MASK, &root_events);

    // Timestamps for focus requests come from property changes on a window of our own.
    clock_window_ = xcb_generate_id(connection);
    // Values in the mask's bit order: override-redirect on, then PropertyChange, which server_time
    // waits for. The window is input-only, 1x1 at -1,-1, and is not mapped here.
    std::uint32_t clock_values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, clock_window_, screens.data->root, -1, -1,
                      1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, clock_values);
    xcb_flush(connection);
    // Set last, so only a fully set-up object counts as ready.
    root_ = screens.data->root;

    // The connection's descriptor is watched on the GLib main loop, so events are drained as they
    // come and not only when a method runs.
    notices_source_ = g_unix_fd_add(
        xcb_get_file_descriptor(connection),
        static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        +[](gint, GIOCondition condition, gpointer self) -> gboolean {
            auto* desktop = static_cast<X11HeadsDesktop*>(self);
            // On hang-up, error or a broken connection the source removes itself; zeroing
            // notices_source_ keeps the destructor from removing it again.
            if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 || !usable(desktop->connection_)) {
                desktop->notices_source_ = 0;
                return G_SOURCE_REMOVE;
            }
            desktop->handle_events();
            return G_SOURCE_CONTINUE;
        },
        this);
}

X11HeadsDesktop::~X11HeadsDesktop() {
    // Removes the fd source so its callback never runs with a destroyed this.
    if (notices_source_ != 0) g_source_remove(notices_source_);
}

Status X11HeadsDesktop::connected() const {
    if (root_ == 0) return fail("the X display could not be opened");
    return connection_status(connection_);
}

// --- capture exclusion ---

bool X11HeadsDesktop::set_capture_exclusion(std::uintptr_t) {
    // No X11 facility keeps one window out of what another client captures of the screen.
    return false;
}

// false, not nullopt: the answer is known, and the window is not excluded.
std::optional<bool> X11HeadsDesktop::capture_excluded(std::uintptr_t) {
    return false;
}

std::string_view X11HeadsDesktop::no_capture_exclusion_reason() const {
    return no_capture_exclusion_text;
}

// A 1x1 override-redirect window at the root's corner, created checked so that the wait tells
// whether the server accepted it; 0 on refusal or a broken connection.
std::uintptr_t X11HeadsDesktop::create_probe_window() {
    if (!ready()) return 0;
    xcb_connection_t* connection = connection_.get();
    xcb_window_t window = xcb_generate_id(connection);
    std::uint32_t override_redirect = 1;
    auto cookie =
        xcb_create_window_checked(connection, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 1, 1, 0,
                                  XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                  XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
    Reply<xcb_generic_error_t> error(counted(xcb_request_check(connection, cookie)));
    if (error || !usable(connection_)) return 0;
    return window;
}

void X11HeadsDesktop::destroy_probe_window(std::uintptr_t window) {
    auto id = as_window(window);
    if (!id || !ready()) return;
    xcb_destroy_window(connection_.get(), *id);
    // Flushed at once, as no later request may follow to carry the destroy out.
    xcb_flush(connection_.get());
}

// --- the overlay's kind ---

// The window type is UTILITY: openbox (like most managers) leaves a utility window that
// asks for no decorations undecorated, keeps it in the layer above normal windows while it
// is in the ABOVE state, and does not focus it on map or click while WM_HINTS says it takes no
// input. DOCK would do the same in openbox but other managers, and this adapter's own
// full-screen rule, take a dock for a panel; NOTIFICATION windows are placed and stacked as
// the manager sees fit. The hints agree with those GTK writes for the overlay's window spec
// (undecorated, kept above, off the taskbar and pager, not focusable), which it rewrites
// when it maps the window.
Status X11HeadsDesktop::make_overlay(std::uintptr_t window) {
    auto id = as_window(window);
    if (!id) return fail("the chat heads window is not an X window");
    if (!ready()) return fail("the X display could not be opened");
    xcb_connection_t* connection = connection_.get();
    const Atoms& a = *atoms_;

    // Nine longs is the whole WM_HINTS structure, and up to 64 states are read; both requests go
    // out before either reply is awaited, one round trip.
    auto hints_cookie = ask_property(connection, *id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 9);
    auto state_cookie = ask_property(connection, *id, a.net_state, XCB_ATOM_ATOM, 64);
    auto hints_reply = property_reply(connection, hints_cookie);
    auto state_reply = property_reply(connection, state_cookie);
    ++round_trips_;
    // A missing property still gets a reply; only a gone window or a broken connection gets none.
    if (!hints_reply || !state_reply) return fail("the chat heads window is gone");

    // Keep what the toolkit put in WM_HINTS (its window group, say); only the input hint
    // changes.
    std::array<std::uint32_t, 9> hints{};
    auto old_hints = values32(hints_reply);
    std::copy_n(old_hints.begin(), std::min(old_hints.size(), hints.size()), hints.begin());
    // hints[0] is the flags word and hints[1] the input field: setting the flag and zeroing the
    // field says the window takes no input focus.
    hints[0] |= input_hint;
    hints[1] = 0;

    auto old_state = values32(state_reply);
    std::vector<std::uint32_t> state(old_state.begin(), old_state.end());
    // Existing states are kept and missing ones added once: [SKIP_PAGER] becomes [SKIP_PAGER,
    // SKIP_TASKBAR, ABOVE].
    for (xcb_atom_t wanted : {a.skip_taskbar, a.skip_pager, a.above})
        if (!contains(state, wanted)) state.push_back(wanted);

    std::array<std::uint32_t, 5> motif{motif_decorations, 0, 0, 0, 0};
    std::uint32_t type = a.type_utility;

    // All four changes are sent checked and then checked together, one wait. One refusal fails the
    // call, but changes the server already made stay.
    std::array cookies{
        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, *id, XCB_ATOM_WM_HINTS,
                                    XCB_ATOM_WM_HINTS, 32, hints.size(), hints.data()),
        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, *id, a.net_state,
                                    XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(state.size()),
                                    state.data()),
        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, *id, a.motif_hints,
                                    a.motif_hints, 32, motif.size(), motif.data()),
        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, *id, a.window_type,
                                    XCB_ATOM_ATOM, 32, 1, &type),
    };
    bool refused = false;
    for (auto cookie : cookies) {
        Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
        refused = refused || error != nullptr;
    }
    ++round_trips_;
    if (refused) return fail("the chat heads window could not be made an overlay");
    return ok();
}

// --- window facts ---

bool X11HeadsDesktop::is_window(std::uintptr_t window) {
    // Attributes come back only for an existing window, so the reply itself is the answer.
    auto id = as_window(window);
    if (!id || !ready()) return false;
    xcb_connection_t* connection = connection_.get();
    Reply<xcb_get_window_attributes_reply_t> attributes(counted(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, *id), nullptr)));
    return attributes != nullptr;
}

bool X11HeadsDesktop::is_visible(std::uintptr_t window) {
    auto id = as_window(window);
    if (!id || !ready()) return false;
    xcb_connection_t* connection = connection_.get();
    Reply<xcb_get_window_attributes_reply_t> attributes(counted(xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, *id), nullptr)));
    // Viewable means mapped with every ancestor mapped too; an unmapped or gone window is not
    // visible.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Minimised by either convention: ICCCM WM_STATE in the iconic state, or _NET_WM_STATE holding
// HIDDEN. Both are asked in one round trip, and a missing property counts as neither.
bool X11HeadsDesktop::is_minimized(std::uintptr_t window) {
    auto id = as_window(window);
    if (!id || !ready()) return false;
    xcb_connection_t* connection = connection_.get();
    const Atoms& a = *atoms_;
    auto wm_state_cookie = ask_property(connection, *id, a.wm_state, a.wm_state, 2);
    auto net_state_cookie = ask_property(connection, *id, a.net_state, XCB_ATOM_ATOM, 64);
    auto wm_state = property_reply(connection, wm_state_cookie);
    auto net_state = property_reply(connection, net_state_cookie);
    ++round_trips_;
    auto icccm = values32(wm_state);
    if (!icccm.empty() && icccm[0] == iconic_state) return true;
    return contains(values32(net_state), a.hidden);
}

// Does not call ready(); its callers have. Example: origin (100,50), border 2 and size 300x200
// give (98,48)-(402,252); frame extents 4,4,24,4 then give (94,24)-(406,256).
std::optional<PixelRect> X11HeadsDesktop::outer_rect(std::uint32_t window, bool with_frame) {
    xcb_connection_t* connection = connection_.get();
    auto geometry_cookie = xcb_get_geometry(connection, window);
    auto origin_cookie = xcb_translate_coordinates(connection, window, root_, 0, 0);
    std::optional<xcb_get_property_cookie_t> extents_cookie;
    if (with_frame)
        extents_cookie =
            ask_property(connection, window, atoms_->frame_extents, XCB_ATOM_CARDINAL, 4);
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, geometry_cookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(connection, origin_cookie, nullptr));
    Reply<xcb_get_property_reply_t> extents;
    if (extents_cookie) extents = property_reply(connection, *extents_cookie);
    ++round_trips_;
    if (!geometry || !origin) return std::nullopt;
    // The origin is inside the border; the outer rectangle includes it and the frame the
    // manager drew around the window (left, right, top, bottom).
    std::int32_t border = geometry->border_width;
    PixelRect rect{origin->dst_x - border, origin->dst_y - border,
                   origin->dst_x + geometry->width + border,
                   origin->dst_y + geometry->height + border};
    if (auto frame = values32(extents); frame.size() == 4) {
        rect.left -= static_cast<std::int32_t>(frame[0]);
        rect.right += static_cast<std::int32_t>(frame[1]);
        rect.top -= static_cast<std::int32_t>(frame[2]);
        rect.bottom += static_cast<std::int32_t>(frame[3]);
    }
    return rect;
}

std::optional<PixelRect> X11HeadsDesktop::window_rect(std::uintptr_t window) {
    auto id = as_window(window);
    if (!id || !ready()) return std::nullopt;
    const DesktopFacts* desktop = facts();
    // Frame extents count only while a window manager is running.
    return outer_rect(*id, desktop != nullptr && desktop->wm_check != 0);
}

std::optional<PixelSize> X11HeadsDesktop::client_size(std::uintptr_t window) {
    auto id = as_window(window);
    if (!id || !ready()) return std::nullopt;
    xcb_connection_t* connection = connection_.get();
    Reply<xcb_get_geometry_reply_t> geometry(
        counted(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, *id), nullptr)));
    if (!geometry) return std::nullopt;
    // The inside size, without border or frame.
    return PixelSize{geometry->width, geometry->height};
}

std::optional<std::string> X11HeadsDesktop::class_name(std::uintptr_t window) {
    auto id = as_window(window);
    if (!id || !ready()) return std::nullopt;
    xcb_connection_t* connection = connection_.get();
    const Atoms& a = *atoms_;
    auto type_cookie = ask_property(connection, *id, a.window_type, XCB_ATOM_ATOM, 32);
    // WM_CLASS is read up to 256 longs, 1024 bytes.
    auto class_cookie = ask_property(connection, *id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
    auto type = property_reply(connection, type_cookie);
    auto klass = property_reply(connection, class_cookie);
    ++round_trips_;
    // Only a failed request gives none; a window without WM_CLASS gives the empty string below.
    if (!type || !klass) return std::nullopt;
    // The desktop's background and its panels go by the names the full-screen rule knows.
    auto types = values32(type);
    if (contains(types, a.type_desktop)) return std::string("Progman");
    if (contains(types, a.type_dock)) return std::string("Shell_TrayWnd");
    // WM_CLASS is "instance\0class\0": the class is the second string.
    std::string_view both = text(klass);
    auto split = both.find('\0');
    // "xterm\0XTerm\0" gives "XTerm"; text without a nul gives the empty string.
    if (split == std::string_view::npos) return std::string();
    std::string_view name = both.substr(split + 1);
    return std::string(name.substr(0, name.find('\0')));
}

// --- the root window's facts ---

bool X11HeadsDesktop::ready() {
    // Most calls come through here, directly or by way of facts(), so events queued since the last
    // call are handled before anything is read.
    if (root_ == 0 || !usable(connection_)) return false;
    handle_events();
    return true;
}

void X11HeadsDesktop::handle_events() {
    xcb_connection_t* connection = connection_.get();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
        Reply<xcb_generic_event_t> event(raw);
        // The high bit only marks an event sent by a client; masking it lets those events match
        // too.
        std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_PROPERTY_NOTIFY) {
            auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
            const Atoms& a = *atoms_;
            // Only these root properties feed the cached facts; any other change leaves the cache
            // as it is.
            if (change->window == root_ &&
                (change->atom == a.workarea || change->atom == a.current_desktop ||
                 change->atom == a.wm_check || change->atom == a.active ||
                 change->atom == XCB_ATOM_RESOURCE_MANAGER))
                facts_.reset();
        } else if (type == XCB_DESTROY_NOTIFY) {
            auto* gone = reinterpret_cast<xcb_destroy_notify_event_t*>(event.get());
            // facts() watches a confirmed check window, so its destruction arrives here and means
            // the manager ended. topmost_ forgets a destroyed overlay so that it is never raised
            // again.
            if (facts_ && gone->window == facts_->wm_check) facts_.reset();
            if (gone->window == topmost_) topmost_ = 0;
        } else if (type == XCB_MAP_NOTIFY) {
            auto* mapped = reinterpret_cast<xcb_map_notify_event_t*>(event.get());
            // A normal top-level window, other than the overlay, that was mapped or reconfigured
            // may now cover it.
            if (mapped->event == root_ && mapped->window != topmost_ &&
                mapped->override_redirect == 0)
                restack_pending_ = true;
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            auto* moved = reinterpret_cast<xcb_configure_notify_event_t*>(event.get());
            if (moved->event == root_ && moved->window != topmost_ && moved->override_redirect == 0)
                restack_pending_ = true;
        } else if (randr_event_base_ != 0 &&
                   (type == randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                    type == randr_event_base_ + XCB_RANDR_NOTIFY)) {
            // Any RandR change makes the monitor list stale; a screen change also brings the new
            // root size, which the single-screen fallback in read_monitors uses.
            facts_.reset();
            if (type == randr_event_base_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
                auto* screen =
                    reinterpret_cast<xcb_randr_screen_change_notify_event_t*>(event.get());
                screen_width_ = screen->width;
                screen_height_ = screen->height;
            }
        }
        // Errors of requests sent without a check (a window that went away) need nothing.
    }
    // The overlay is restacked by hand only when no manager runs; with one, stacking is left to it
    // and to the ABOVE state place_topmost asks for. The flag is cleared either way, so each drain
    // restacks at most once.
    if (restack_pending_ && topmost_ != 0 && !manager_running_) {
        std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(connection, topmost_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_flush(connection);
    }
    restack_pending_ = false;
}

// The pointer stays valid until the cache is next dropped, which any later ready() may do.
const X11HeadsDesktop::DesktopFacts* X11HeadsDesktop::facts() {
    if (!ready()) return nullptr;
    Clock::time_point now = now_();
    // Fresh means read less than a second ago by now_: read at 10.0 s, a call at 10.5 s uses the
    // cache and one at 11.0 s reads again. A clock that went back before read_at also forces a
    // read.
    if (facts_ && now - facts_->read_at < facts_lifetime && now >= facts_->read_at) return &*facts_;

    xcb_connection_t* connection = connection_.get();
    const Atoms& a = *atoms_;
    DesktopFacts fresh;
    fresh.read_at = now;
    // The check window's own property needs a second round trip, since its id is only known from
    // this reply.
    auto check_cookie = ask_property(connection, root_, a.wm_check, XCB_ATOM_WINDOW, 1);
    auto active_cookie = ask_property(connection, root_, a.active, XCB_ATOM_WINDOW, 1);
    auto check = property_reply(connection, check_cookie);
    auto active = property_reply(connection, active_cookie);
    ++round_trips_;
    // A manager that ended leaves its properties behind; they count only while its check
    // window exists and names itself.
    if (auto named = values32(check); !named.empty() && named[0] != 0) {
        auto self = property_reply(
            connection, ask_property(connection, named[0], a.wm_check, XCB_ATOM_WINDOW, 1));
        ++round_trips_;
        if (auto again = values32(self); !again.empty() && again[0] == named[0]) {
            fresh.wm_check = named[0];
            // Its end is then heard of at once.
            std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            // Watching the check window for StructureNotify brings its DestroyNotify to
            // handle_events.
            xcb_change_window_attributes(connection, fresh.wm_check, XCB_CW_EVENT_MASK, &events);
        }
    }
    // _NET_ACTIVE_WINDOW counts only under a confirmed manager.
    if (auto value = values32(active); fresh.wm_check != 0 && !value.empty())
        fresh.active = value[0];
    fresh.monitors = read_monitors();
    // The work area likewise counts only under a confirmed manager.
    fresh.work_area = fresh.wm_check != 0 ? read_work_area() : std::nullopt;
    fresh.dpi = read_dpi();
    // Each monitor's work area is the monitor cut by the one desktop-wide work area: monitor
    // (0,0,1920,1080) and work area (0,32,3840,1080) give (0,32,1920,1080). A monitor the work
    // area misses keeps its whole rectangle.
    for (MonitorInfo& monitor : fresh.monitors) {
        monitor.work = monitor.monitor;
        if (fresh.work_area)
            if (auto cut = intersection(monitor.monitor, *fresh.work_area)) monitor.work = *cut;
    }
    // handle_events reads this to decide whether to restack by hand.
    manager_running_ = fresh.wm_check != 0;
    facts_ = std::move(fresh);
    return &*facts_;
}

std::vector<MonitorInfo> X11HeadsDesktop::read_monitors() {
    xcb_connection_t* connection = connection_.get();
    std::vector<MonitorInfo> monitors;
    if (randr_monitors_) {
        Reply<xcb_randr_get_monitors_reply_t> reply(counted(xcb_randr_get_monitors_reply(
            connection, xcb_randr_get_monitors(connection, root_, 1), nullptr)));
        if (reply) {
            std::vector<xcb_get_atom_name_cookie_t> names;
            std::ptrdiff_t primary = 0;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t& info = *it.data;
                // The primary's index is kept, and after the names are read the rotation moves
                // that monitor to the front and keeps the others in order: with A, B, C and C
                // primary, index 2 gives C, A, B.
                if (info.primary != 0) primary = std::ssize(monitors);
                monitors.push_back(
                    {{}, {info.x, info.y, info.x + info.width, info.y + info.height}, {}});
                // Monitor names are atoms; all name requests go out before any reply is read, one
                // extra round trip.
                names.push_back(xcb_get_atom_name(connection, info.name));
            }
            for (std::size_t at = 0; at < names.size(); ++at) {
                Reply<xcb_get_atom_name_reply_t> name(
                    xcb_get_atom_name_reply(connection, names[at], nullptr));
                if (name)
                    monitors[at].device_name.assign(
                        xcb_get_atom_name_name(name.get()),
                        static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
            }
            if (!names.empty()) ++round_trips_;
            // The primary monitor first: it is the one for a window on none.
            if (primary != 0)
                std::rotate(monitors.begin(), monitors.begin() + primary,
                            monitors.begin() + primary + 1);
        }
    }
    // Without RandR 1.5, or with no monitors reported, one monitor named screen covers the whole
    // root size.
    if (monitors.empty()) monitors.push_back({"screen", {0, 0, screen_width_, screen_height_}, {}});
    return monitors;
}

std::optional<PixelRect> X11HeadsDesktop::read_work_area() {
    xcb_connection_t* connection = connection_.get();
    const Atoms& a = *atoms_;
    auto desktop_cookie = ask_property(connection, root_, a.current_desktop, XCB_ATOM_CARDINAL, 1);
    // _NET_WORKAREA holds x, y, width and height for each desktop; up to 64 desktops are read.
    auto area_cookie = ask_property(connection, root_, a.workarea, XCB_ATOM_CARDINAL, 4 * 64);
    auto desktop = property_reply(connection, desktop_cookie);
    auto area = property_reply(connection, area_cookie);
    ++round_trips_;
    auto current = values32(desktop);
    auto areas = values32(area);
    // Current desktop 2 reads values 8 to 11, so at least 12 must be there; with no current
    // desktop, desktop 0 is used.
    std::size_t at = current.empty() ? 0 : std::size_t{current[0]} * 4;
    if (areas.size() < at + 4) return std::nullopt;
    auto x = static_cast<std::int32_t>(areas[at]);
    auto y = static_cast<std::int32_t>(areas[at + 1]);
    // A huge width or height is capped at 32767.
    auto w = static_cast<std::int32_t>(std::min<std::uint32_t>(areas[at + 2], INT16_MAX));
    auto h = static_cast<std::int32_t>(std::min<std::uint32_t>(areas[at + 3], INT16_MAX));
    return PixelRect{x, y, x + w, y + h};
}

std::optional<double> X11HeadsDesktop::read_dpi() {
    xcb_connection_t* connection = connection_.get();
    // The resource database is read up to 64K longs, 256 KiB.
    auto resources = property_reply(
        connection,
        ask_property(connection, root_, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 64 * 1024));
    ++round_trips_;
    return dpi_of(text(resources));
}

// The largest overlap wins and a tie keeps the earlier monitor. As the primary is first, a window
// on no monitor, or one whose rectangle can't be read, gets the primary. A single monitor skips
// the geometry read.
std::optional<MonitorInfo> X11HeadsDesktop::monitor_of(std::uintptr_t window) {
    const DesktopFacts* desktop = facts();
    if (desktop == nullptr || desktop->monitors.empty()) return std::nullopt;
    const MonitorInfo* best = &desktop->monitors.front();
    auto id = as_window(window);
    if (desktop->monitors.size() > 1 && id) {
        if (auto rect = outer_rect(*id, desktop->wm_check != 0)) {
            std::int64_t most = 0;
            for (const MonitorInfo& monitor : desktop->monitors)
                if (std::int64_t covered = overlap(monitor.monitor, *rect); covered > most) {
                    most = covered;
                    best = &monitor;
                }
        }
    }
    return *best;
}

// The same for every window: Xft.dpi over 96, so 144 gives 1.5; none when there is no Xft.dpi.
std::optional<double> X11HeadsDesktop::window_scale(std::uintptr_t) {
    const DesktopFacts* desktop = facts();
    if (desktop == nullptr || !desktop->dpi) return std::nullopt;
    return *desktop->dpi / 96.0;
}

// --- placement and region ---

void X11HeadsDesktop::send_to_manager(std::uint32_t window, std::uint32_t type,
                                      const std::uint32_t (&data)[5]) {
    // Messages for the manager go to the root with both substructure masks and without
    // propagation, as the desktop conventions ask; the caller flushes or waits.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    std::copy(std::begin(data), std::end(data), message.data.data32);
    xcb_send_event(connection_.get(), 0, root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
}

Status X11HeadsDesktop::place_topmost(std::uintptr_t window, const PixelRect& rect) {
    auto id = as_window(window);
    if (!id) return fail("the chat heads window is not an X window");
    const DesktopFacts* desktop = facts();
    if (desktop == nullptr) return fail("the X display could not be opened");
    if (rect.width() <= 0 || rect.height() <= 0) return fail("the chat heads window has no size");
    xcb_connection_t* connection = connection_.get();
    // The rectangle is the outer one; a manager's frame, if it drew one, comes off the size.
    std::int64_t width = rect.width();
    std::int64_t height = rect.height();
    // Frame extents are asked for only under a manager.
    if (desktop->wm_check != 0) {
        auto extents = property_reply(
            connection, ask_property(connection, *id, atoms_->frame_extents, XCB_ATOM_CARDINAL, 4));
        ++round_trips_;
        if (auto frame = values32(extents); frame.size() == 4) {
            // A 400x300 rect with extents 4,4,24,4 asks for 392x272; the size is then kept within
            // 1..65535.
            width -= std::int64_t{frame[0]} + frame[1];
            height -= std::int64_t{frame[2]} + frame[3];
        }
    }
    // With a manager this is a ConfigureRequest it carries out (gravity north-west puts the
    // frame's corner at the position); without one the server does it at once.
    std::uint32_t values[] = {
        static_cast<std::uint32_t>(rect.left), static_cast<std::uint32_t>(rect.top),
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(width, 1, UINT16_MAX)),
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(height, 1, UINT16_MAX)),
        XCB_STACK_MODE_ABOVE};
    // Position, size and stacking go in one checked request, with the values in the mask's bit
    // order.
    auto cookie = xcb_configure_window_checked(
        connection, *id,
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
            XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
        values);
    // The ABOVE state is asked for as a pager request and sent before the check, so the check's
    // wait flushes it too.
    if (desktop->wm_check != 0)
        send_to_manager(*id, atoms_->net_state,
                        {state_add, atoms_->above, XCB_ATOM_NONE, source_pager, 0});
    Reply<xcb_generic_error_t> error(counted(xcb_request_check(connection, cookie)));
    if (error) return fail("the chat heads window could not be placed");
    // Kept only on success, for handle_events to raise again.
    topmost_ = *id;
    return ok();
}

Status X11HeadsDesktop::raise_topmost(std::uintptr_t window) {
    auto id = as_window(window);
    if (!id) return fail("the chat heads window is not an X window");
    const DesktopFacts* desktop = facts();
    if (desktop == nullptr) return fail("the X display could not be opened");
    xcb_connection_t* connection = connection_.get();
    std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // Stacking only; like place_topmost, it also asks the manager for ABOVE.
    auto cookie =
        xcb_configure_window_checked(connection, *id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    if (desktop->wm_check != 0)
        send_to_manager(*id, atoms_->net_state,
                        {state_add, atoms_->above, XCB_ATOM_NONE, source_pager, 0});
    Reply<xcb_generic_error_t> error(counted(xcb_request_check(connection, cookie)));
    if (error) return fail("the chat heads window could not be raised");
    topmost_ = *id;
    return ok();
}

// Both shapes: the input shape so that clicks outside the parts reach the window below, and
// the bounding shape so that nothing outside them is drawn where no compositing manager
// honours the transparent visual.
Status X11HeadsDesktop::set_region(std::uintptr_t window, const std::vector<RegionPart>& parts) {
    auto id = as_window(window);
    if (!id) return fail("the chat heads window is not an X window");
    if (!ready()) return fail("the X display could not be opened");
    xcb_connection_t* connection = connection_.get();
    std::vector<xcb_rectangle_t> rectangles;
    // Parts are rasterised into rectangles and each is clipped to X's 16-bit range; one wholly
    // outside it is dropped. With no rectangles left, the shapes are set empty.
    for (const PixelRect& rect : rasterise_region(parts))
        if (auto x_rect = to_x_rectangle(rect)) rectangles.push_back(*x_rect);
    auto count = static_cast<std::uint32_t>(rectangles.size());
    std::vector<xcb_void_cookie_t> cookies{xcb_shape_rectangles_checked(
        connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, *id, 0, 0,
        count, rectangles.data())};
    // Both shapes get the same rectangles.
    if (input_shape_)
        cookies.push_back(xcb_shape_rectangles_checked(
            connection, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, *id, 0, 0,
            count, rectangles.data()));
    bool refused = false;
    for (auto cookie : cookies) {
        Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
        refused = refused || error != nullptr;
    }
    ++round_trips_;
    if (refused) return fail("the chat heads region could not be set");
    return ok();
}

// --- focus and the foreground window ---

// The server's time now, from the notice of an empty change to a window of ours; what the
// focus request carries so that the manager can order it among the user's own actions.
std::optional<std::uint32_t> X11HeadsDesktop::server_time() {
    xcb_connection_t* connection = connection_.get();
    // Appending nothing to WM_NAME leaves it unchanged but still makes the server send a
    // PropertyNotify that carries its time.
    xcb_change_property(connection, XCB_PROP_MODE_APPEND, clock_window_, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection);
    ++round_trips_;
    std::optional<std::uint32_t> time;
    while (!time) {
        // Blocks until that notice comes; a null event means the connection broke, and the loop
        // ends with no time.
        Reply<xcb_generic_event_t> event(xcb_wait_for_event(connection));
        if (!event) break;  // the connection broke
        auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event.get());
        // Events with response_type 0 are errors and are skipped; any other event was taken off
        // the queue here, so its effect is assumed rather than handled.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && change->window == clock_window_)
            time = change->time;
        else if (event->response_type != 0) {
            // Whatever else came meanwhile may have changed the root's facts or the stacking.
            facts_.reset();
            restack_pending_ = true;
        }
    }
    return time;
}

bool X11HeadsDesktop::set_foreground_window(std::uintptr_t window) {
    auto id = as_window(window);
    // Only a viewable window is focused.
    if (!id || !is_visible(window)) return false;
    const DesktopFacts* desktop = facts();
    if (desktop == nullptr) return false;
    xcb_connection_t* connection = connection_.get();
    auto time = server_time();
    if (!time) return false;
    if (desktop->wm_check != 0) {
        // Under a manager the request is a _NET_ACTIVE_WINDOW message with source pager, the
        // server time and the window now active; the manager does the rest, so true only means the
        // message was sent.
        send_to_manager(*id, atoms_->active, {source_pager, *time, desktop->active, 0, 0});
        xcb_flush(connection);
        return true;
    }
    // Without a manager, focus goes straight to the window and falls back to its parent if the
    // window goes away, and the window is raised; only the focus request is checked.
    auto focus = xcb_set_input_focus_checked(connection, XCB_INPUT_FOCUS_PARENT, *id, *time);
    std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection, *id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    Reply<xcb_generic_error_t> error(counted(xcb_request_check(connection, focus)));
    return error == nullptr;
}

// The input focus may sit on a child of a top-level window (GDK focuses a hidden child of
// its toplevels); the window in front is the root's child holding it, or, under a manager
// that frames windows, the client inside that frame (the one with WM_STATE).
std::uint32_t X11HeadsDesktop::focused_top_level() {
    xcb_connection_t* connection = connection_.get();
    Reply<xcb_get_input_focus_reply_t> focus(
        counted(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)));
    if (!focus) return 0;
    xcb_window_t window = focus->focus;
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) return 0;
    for (;;) {
        Reply<xcb_query_tree_reply_t> tree(
            counted(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr)));
        if (!tree) return 0;
        if (tree->parent == root_ || tree->parent == XCB_NONE) break;
        window = tree->parent;
    }
    auto own = property_reply(connection,
                              ask_property(connection, window, atoms_->wm_state, XCB_ATOM_ANY, 0));
    ++round_trips_;
    if (own && own->type != XCB_ATOM_NONE) return window;
    constexpr std::size_t search_limit = 64;
    std::deque<xcb_window_t> pending{window};
    for (std::size_t visited = 0; !pending.empty() && visited < search_limit; ++visited) {
        xcb_window_t next = pending.front();
        pending.pop_front();
        Reply<xcb_query_tree_reply_t> tree(
            counted(xcb_query_tree_reply(connection, xcb_query_tree(connection, next), nullptr)));
        if (!tree) continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        int count = xcb_query_tree_children_length(tree.get());
        // All children's WM_STATE requests go out before any reply is read, one round trip per
        // level; the first child in the tree's order with WM_STATE wins.
        std::vector<xcb_get_property_cookie_t> cookies;
        for (int at = 0; at < count; ++at)
            cookies.push_back(
                ask_property(connection, children[at], atoms_->wm_state, XCB_ATOM_ANY, 0));
        std::optional<xcb_window_t> found;
        for (int at = 0; at < count; ++at) {
            auto state = property_reply(connection, cookies[static_cast<std::size_t>(at)]);
            if (!found && state && state->type != XCB_ATOM_NONE) found = children[at];
            pending.push_back(children[at]);
        }
        if (count > 0) ++round_trips_;
        if (found) return *found;
    }
    // With no client found within 64 windows, the root's child itself is the answer.
    return window;
}

std::uint32_t X11HeadsDesktop::foreground() {
    const DesktopFacts* desktop = facts();
    if (desktop == nullptr) return 0;
    // The manager's active window when one is known, otherwise the top-level window holding the
    // focus.
    if (desktop->wm_check != 0 && desktop->active != 0) return desktop->active;
    return focused_top_level();
}

std::optional<UserNotificationState> X11HeadsDesktop::user_notification_state() {
    if (facts() == nullptr) return std::nullopt;
    std::uint32_t front = foreground();
    // foreground() may have waited on the server; ready() handles whatever came meanwhile and
    // checks the connection again before the state is read.
    if (!ready()) return std::nullopt;
    // With no window in front, notifications are accepted.
    if (front == 0) return UserNotificationState::accepts_notifications;
    xcb_connection_t* connection = connection_.get();
    auto state = property_reply(
        connection, ask_property(connection, front, atoms_->net_state, XCB_ATOM_ATOM, 64));
    ++round_trips_;
    // Full screen is read from the foreground window's own _NET_WM_STATE.
    if (contains(values32(state), atoms_->fullscreen))
        return UserNotificationState::running_full_screen;
    return UserNotificationState::accepts_notifications;
}

}  // namespace vt
