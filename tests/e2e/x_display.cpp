/*
 * Drives an X display for end-to-end tests: finds windows by title, reads titles, fakes keys,
 * buttons and pointer motion through XTest, sends window manager requests, creates test windows
 * and records input and title events. A private Impl holds the connection, the atoms interned once
 * by the constructor, and the recorded events. Every public method first checks connected() and
 * returns false, nullopt, 0 or nothing when the display did not open. Events are collected only
 * when button_events or title_changes drains the queue. Title changes also need watch_titles
 * first, and button events are kept only for windows made by make_button_window or
 * make_app_window.
 */
#include "x_display.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstring>

namespace vt::e2e {

namespace {

// This joins the parts of a window title; titled treats it as the boundary before the title.
constexpr std::string_view separator = " \u00b7 ";

// A text matches when it equals the title, or ends with the separator and the title with something
// before them. With the title "Vellumtide Talk", "Live · Vellumtide Talk" and "Vellumtide Talk"
// match, but "XVellumtide Talk" and " · Vellumtide Talk" do not.
bool titled(const std::string& text, const std::string& title) {
    if (text == title) return true;
    std::string suffix = std::string(separator) + title;
    return text.size() > suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

struct XDisplay::Impl {
    Display* display = nullptr;
    Atom net_wm_name = 0;
    Atom utf8_string = 0;
    Atom wm_protocols = 0;
    Atom wm_delete_window = 0;
    Atom net_active_window = 0;
    Atom net_supporting_wm_check = 0;
    // Records only ever grow, in drain; none of the code here clears them.
    std::vector<TitleChange> changes;
    std::vector<ButtonEvent> buttons;
    // These are the windows whose button presses and releases drain records; button events on any
    // other window are dropped.
    std::vector<Window> button_windows;

    // A 32-bit client message about `window` with `first` as its first datum and the
    // current time as its second.
    static XEvent client_message(Window window, Atom type, long first) {
        XEvent event;
        std::memset(&event, 0, sizeof event);
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        event.xclient.data.l[0] = first;
        event.xclient.data.l[1] = CurrentTime;
        return event;
    }

    // Returns false when the keysym name is unknown or has no keycode in the current keymap. XSync
    // makes the server process the fake event before this returns.
    bool fake_key(const std::string& keysym_name, bool down) {
        KeySym keysym = XStringToKeysym(keysym_name.c_str());
        if (keysym == NoSymbol) return false;
        KeyCode code = XKeysymToKeycode(display, keysym);
        if (code == 0) return false;
        bool sent = XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime) != 0;
        XSync(display, False);
        return sent;
    }

    // Client windows titled `title` at or below `window`, `depth` levels down at most:
    // a window manager puts each client window inside a frame (and openbox one more level).
    void find_titled(Window window, const std::string& title, int depth,
                     std::vector<XWindowId>& found) {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        // A window that cannot be queried, for example one just destroyed, ends this branch
        // quietly.
        if (XQueryTree(display, window, &root_return, &parent, &children, &count) == 0) return;
        for (unsigned int i = 0; i < count; ++i) {
            auto text = read_title(children[i]);
            if (text && titled(*text, title))
                found.push_back(children[i]);
            else if (depth > 0)
                find_titled(children[i], title, depth - 1, found);
        }
        if (children != nullptr) XFree(children);
    }

    // _NET_WM_NAME is read first, up to 1024 four-byte units. Any value not typed UTF8_STRING is
    // dropped in favour of the older WM_NAME, and nullopt means neither could be read.
    std::optional<std::string> read_title(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8_string, &type,
                               &format, &count, &left, &data) == Success &&
            data != nullptr) {
            std::string text(reinterpret_cast<const char*>(data), count);
            XFree(data);
            if (type == utf8_string) return text;
        }
        char* name = nullptr;
        if (XFetchName(display, window, &name) != 0 && name != nullptr) {
            std::string text = name;
            XFree(name);
            return text;
        }
        return std::nullopt;
    }

    // XSync first puts the events caused by requests already sent into the queue, then every
    // pending event is read. A title change records the title as it is at drain time, so several
    // quick changes can all show the latest title, or "" once it is unreadable.
    void drain() {
        XSync(display, False);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if ((event.type == ButtonPress || event.type == ButtonRelease) &&
                std::find(button_windows.begin(), button_windows.end(), event.xbutton.window) !=
                    button_windows.end()) {
                buttons.push_back(ButtonEvent{event.xbutton.window, event.xbutton.button,
                                              event.type == ButtonPress});
                continue;
            }
            if (event.type == PropertyNotify && event.xproperty.atom == net_wm_name &&
                event.xproperty.state == PropertyNewValue) {
                changes.push_back(TitleChange{event.xproperty.window,
                                              static_cast<std::uint32_t>(event.xproperty.time),
                                              read_title(event.xproperty.window).value_or("")});
            }
        }
    }
};

// If the display cannot be opened, the constructor returns with a null display and every method
// becomes a no-op. The atoms are created on the server if they are missing.
XDisplay::XDisplay(const std::string& display) : impl_(std::make_unique<Impl>()) {
    impl_->display = XOpenDisplay(display.c_str());
    if (impl_->display == nullptr) return;
    impl_->net_wm_name = XInternAtom(impl_->display, "_NET_WM_NAME", False);
    impl_->utf8_string = XInternAtom(impl_->display, "UTF8_STRING", False);
    impl_->wm_protocols = XInternAtom(impl_->display, "WM_PROTOCOLS", False);
    impl_->wm_delete_window = XInternAtom(impl_->display, "WM_DELETE_WINDOW", False);
    impl_->net_active_window = XInternAtom(impl_->display, "_NET_ACTIVE_WINDOW", False);
    impl_->net_supporting_wm_check = XInternAtom(impl_->display, "_NET_SUPPORTING_WM_CHECK", False);
}

// Closing the connection also frees the windows it created.
XDisplay::~XDisplay() {
    if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

bool XDisplay::connected() const {
    return impl_->display != nullptr;
}

// The search starts at the root with depth 2, enough for a client window inside a frame and one
// more level.
std::vector<XWindowId> XDisplay::windows_titled(const std::string& title) {
    std::vector<XWindowId> found;
    if (!connected()) return found;
    impl_->find_titled(DefaultRootWindow(impl_->display), title, 2, found);
    return found;
}

std::optional<std::string> XDisplay::title(XWindowId window) {
    if (!connected()) return std::nullopt;
    return impl_->read_title(window);
}

bool XDisplay::viewable(XWindowId window) {
    if (!connected()) return false;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(impl_->display, window, &attributes) == 0) return false;
    return attributes.map_state == IsViewable;
}

// This follows the WM_DELETE_WINDOW protocol, sending the message to the window itself. The result
// says only whether the event was sent, not whether the window closed.
bool XDisplay::request_close(XWindowId window) {
    if (!connected()) return false;
    XEvent event = Impl::client_message(window, impl_->wm_protocols,
                                        static_cast<long>(impl_->wm_delete_window));
    bool sent = XSendEvent(impl_->display, window, False, NoEventMask, &event) != 0;
    XFlush(impl_->display);
    return sent;
}

// Returns true only when the focus reads back as exactly this window; has_focus also accepts a
// window inside it.
bool XDisplay::focus(XWindowId window) {
    if (!connected()) return false;
    XSetInputFocus(impl_->display, window, RevertToParent, CurrentTime);
    XSync(impl_->display, False);
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(impl_->display, &focused, &revert);
    return focused == window;
}

bool XDisplay::key_down(const std::string& keysym_name) {
    return connected() && impl_->fake_key(keysym_name, true);
}

bool XDisplay::key_up(const std::string& keysym_name) {
    return connected() && impl_->fake_key(keysym_name, false);
}

bool XDisplay::press_combination(const std::vector<std::string>& keysym_names) {
    bool pressed = true;
    // key_down is called before pressed is tested, so every key is pressed even after one fails.
    // For {"Control_L", "q"} the order is Control down, q down, q up, Control up.
    for (const auto& name : keysym_names) pressed = key_down(name) && pressed;
    for (auto name = keysym_names.rbegin(); name != keysym_names.rend(); ++name)
        pressed = key_up(*name) && pressed;
    return pressed;
}

bool XDisplay::button(unsigned number, bool down) {
    if (!connected()) return false;
    bool sent = XTestFakeButtonEvent(impl_->display, number, down ? True : False, CurrentTime) != 0;
    XSync(impl_->display, False);
    return sent;
}

bool XDisplay::move_pointer(int x, int y) {
    if (!connected()) return false;
    // Screen -1 tells XTest to use the screen the pointer is on.
    bool sent = XTestFakeMotionEvent(impl_->display, -1, x, y, CurrentTime) != 0;
    XSync(impl_->display, False);
    return sent;
}

bool XDisplay::enable_auto_repeat(unsigned delay_ms, unsigned interval_ms) {
    if (!connected()) return false;
    XAutoRepeatOn(impl_->display);
    bool set = XkbSetAutoRepeatRate(impl_->display, XkbUseCoreKbd, delay_ms, interval_ms) != 0;
    XSync(impl_->display, False);
    // Success needs both the rate to be accepted and global auto repeat to read back as on.
    return set && auto_repeat_enabled();
}

bool XDisplay::auto_repeat_enabled() {
    if (!connected()) return false;
    XKeyboardState state;
    XGetKeyboardControl(impl_->display, &state);
    return state.global_auto_repeat == AutoRepeatModeOn;
}

bool XDisplay::window_manager_running() {
    if (!connected()) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    // The announcement counts only when the root's property holds exactly one window; that window
    // itself is not checked.
    bool announced = XGetWindowProperty(impl_->display, DefaultRootWindow(impl_->display),
                                        impl_->net_supporting_wm_check, 0, 1, False, XA_WINDOW,
                                        &type, &format, &count, &left, &data) == Success &&
                     data != nullptr && count == 1;
    if (data != nullptr) XFree(data);
    return announced;
}

bool XDisplay::activate(XWindowId window) {
    if (!connected()) return false;
    // Sent as from a pager (2): the window manager does not second-guess it.
    XEvent event = Impl::client_message(window, impl_->net_active_window, 2);
    // The request goes to the root with the substructure masks, where the window manager receives
    // client requests.
    bool sent = XSendEvent(impl_->display, DefaultRootWindow(impl_->display), False,
                           SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
    XSync(impl_->display, False);
    return sent;
}

bool XDisplay::has_focus(XWindowId window) {
    if (!connected()) return false;
    Window focused = 0;
    int revert = 0;
    XGetInputFocus(impl_->display, &focused, &revert);
    // The focus may sit on a window inside the top-level one.
    for (Window at = focused; at != 0 && at != PointerRoot;) {
        if (at == window) return true;
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(impl_->display, at, &root_return, &parent, &children, &count) == 0)
            return false;
        if (children != nullptr) XFree(children);
        if (at == root_return) return false;
        at = parent;
    }
    return false;
}

XWindowId XDisplay::make_button_window(int x, int y, unsigned width, unsigned height) {
    if (!connected()) return 0;
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager from framing or moving it, so it stays at the given
    // place and size.
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
    Window window = XCreateWindow(impl_->display, DefaultRootWindow(impl_->display), x, y, width,
                                  height, 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(impl_->display, window);
    XSync(impl_->display, False);
    impl_->button_windows.push_back(window);
    return window;
}

XWindowId XDisplay::make_app_window(int x, int y, unsigned width, unsigned height,
                                    bool full_screen) {
    if (!connected()) return 0;
    Display* d = impl_->display;
    bool managed = window_manager_running();
    // With no window manager to honour the full-screen state, the window is instead sized to the
    // whole screen at 0,0.
    if (full_screen && !managed) {
        x = 0;
        y = 0;
        width = static_cast<unsigned>(DisplayWidth(d, DefaultScreen(d)));
        height = static_cast<unsigned>(DisplayHeight(d, DefaultScreen(d)));
    }
    XSetWindowAttributes attributes{};
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask;
    attributes.background_pixel = WhitePixel(d, DefaultScreen(d));
    Window window =
        XCreateWindow(d, DefaultRootWindow(d), x, y, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWEventMask | CWBackPixel, &attributes);
    XStoreName(d, window, "e2e application window");
    // Where the window manager would otherwise place it as it likes.
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(width);
    hints.height = static_cast<int>(height);
    XSetWMNormalHints(d, window, &hints);
    // The state is set before mapping, so a running window manager applies it as the window
    // appears.
    if (full_screen) {
        Atom state = XInternAtom(d, "_NET_WM_STATE", False);
        Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
        XChangeProperty(d, window, state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&fullscreen), 1);
    }
    XMapRaised(d, window);
    XSync(d, False);
    // App windows record their clicks too, the same as button windows.
    impl_->button_windows.push_back(window);
    return window;
}

void XDisplay::destroy_window(XWindowId window) {
    if (!connected()) return;
    XDestroyWindow(impl_->display, window);
    XSync(impl_->display, False);
}

bool XDisplay::bring_to_front(XWindowId window) {
    if (!connected()) return false;
    // With a window manager, the result only says the activation request was sent. Without one, it
    // says whether focus landed on the window.
    if (window_manager_running()) return activate(window);
    XRaiseWindow(impl_->display, window);
    return focus(window);
}

std::optional<bool> XDisplay::stacked_above(XWindowId upper, XWindowId lower) {
    if (!connected()) return std::nullopt;
    Display* d = impl_->display;
    Window root = DefaultRootWindow(d);
    // This maps a window to its ancestor directly under the root, which is the frame when a window
    // manager runs. It gives 0 if a query fails or no such ancestor exists.
    auto top_level = [&](Window at) -> Window {
        while (at != 0) {
            Window root_return = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(d, at, &root_return, &parent, &children, &count) == 0) return 0;
            if (children != nullptr) XFree(children);
            if (parent == root) return at;
            at = parent;
        }
        return 0;
    };
    Window a = top_level(upper);
    Window b = top_level(lower);
    if (a == 0 || b == 0) return std::nullopt;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // XQueryTree lists the root's children in stacking order, bottom first, so a higher index
    // means stacked higher.
    if (XQueryTree(d, root, &root_return, &parent, &children, &count) == 0) return std::nullopt;
    // Bottom first.
    std::optional<unsigned> at_a;
    std::optional<unsigned> at_b;
    for (unsigned int i = 0; i < count; ++i) {
        if (children[i] == a) at_a = i;
        if (children[i] == b) at_b = i;
    }
    if (children != nullptr) XFree(children);
    // nullopt when either top level is not among the root's children.
    if (!at_a || !at_b) return std::nullopt;
    return *at_a > *at_b;
}

std::optional<XDisplay::Rect> XDisplay::root_rect(XWindowId window) {
    if (!connected()) return std::nullopt;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(impl_->display, window, &attributes) == 0) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    // Only the window's origin is translated into root coordinates; the width and height come from
    // its attributes, border excluded.
    if (XTranslateCoordinates(impl_->display, window, DefaultRootWindow(impl_->display), 0, 0, &x,
                              &y, &child) == 0)
        return std::nullopt;
    return Rect{x, y, static_cast<unsigned>(attributes.width),
                static_cast<unsigned>(attributes.height)};
}

// The returned reference stays valid, but later calls to this or title_changes append to what it
// shows.
const std::vector<ButtonEvent>& XDisplay::button_events() {
    if (connected()) impl_->drain();
    return impl_->buttons;
}

bool XDisplay::press_key(const std::string& keysym_name) {
    if (!connected()) return false;
    KeySym keysym = XStringToKeysym(keysym_name.c_str());
    if (keysym == NoSymbol) return false;
    KeyCode code = XKeysymToKeycode(impl_->display, keysym);
    if (code == 0) return false;
    // If the press fails, the release is not sent.
    bool pressed = XTestFakeKeyEvent(impl_->display, code, True, CurrentTime) != 0 &&
                   XTestFakeKeyEvent(impl_->display, code, False, CurrentTime) != 0;
    XSync(impl_->display, False);
    return pressed;
}

void XDisplay::watch_titles(XWindowId window) {
    if (!connected()) return;
    // This replaces this connection's event mask on the window with property changes only. Titles
    // set before the call are not recorded.
    XSelectInput(impl_->display, window, PropertyChangeMask);
    XSync(impl_->display, False);
}

const std::vector<TitleChange>& XDisplay::title_changes() {
    if (connected()) impl_->drain();
    return impl_->changes;
}

}  // namespace vt::e2e
