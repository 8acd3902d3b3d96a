// End-to-end support: a plain X client on the test's X server that finds the shell's
// top-level windows by title, reads their state, asks them to close as a window manager
// would, records their title changes with the server's timestamps, and plays the user's
// keyboard and mouse through XTEST. Xlib stays inside x_display.cpp: its macros (Status,
// Bool, None) clash with ordinary C++ names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::e2e {

using XWindowId = unsigned long;

struct ButtonEvent {
    XWindowId window = 0;
    unsigned button = 0;
    bool down = false;
};

struct TitleChange {
    XWindowId window = 0;
    std::uint32_t server_ms = 0;  // the X server's clock, for intervals between changes
    std::string title;
};

class XDisplay {
public:
    // Connects to `display` (":5"); connected() tells whether that worked.
    explicit XDisplay(const std::string& display);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool connected() const;

    // Top-level windows whose title (_NET_WM_NAME, else WM_NAME) is `title` or ends with
    // " · " + `title`: how the shell titles its main window before and after the tray
    // takes the title over. Under a window manager, the client windows inside its frames.
    std::vector<XWindowId> windows_titled(const std::string& title);
    std::optional<std::string> title(XWindowId window);
    // Mapped and every ancestor mapped.
    bool viewable(XWindowId window);
    // The WM_DELETE_WINDOW message a window manager sends for the title-bar close button.
    bool request_close(XWindowId window);
    // Gives the window the keyboard focus, as a window manager does on a click.
    bool focus(XWindowId window);
    // Presses and releases a key (an X keysym name such as "Return") through XTEST, so it
    // reaches the focused window like a real key press.
    bool press_key(const std::string& keysym_name);
    // One half of a key press, for holding keys down; the request has reached the server
    // when this returns.
    bool key_down(const std::string& keysym_name);
    bool key_up(const std::string& keysym_name);
    // The keys in order down, then up in reverse order: a combination such as
    // {"Control_L", "Alt_L", "k"}.
    bool press_combination(const std::vector<std::string>& keysym_names);
    // A mouse button (1 left ... 8 and 9 the side buttons) through XTEST.
    bool button(unsigned number, bool down);
    bool move_pointer(int x, int y);

    // The server's keyboard auto-repeat for every key: on with the given delay and rate.
    bool enable_auto_repeat(unsigned delay_ms, unsigned interval_ms);
    bool auto_repeat_enabled();

    // A window manager is running (it announced itself on the root window).
    bool window_manager_running();
    // Asks the window manager to activate the window, as a task bar does on a click.
    bool activate(XWindowId window);
    // The window (or a window inside it) has the keyboard focus.
    bool has_focus(XWindowId window);

    // A window of the test's own, on top of the others and outside the window manager's
    // care (override-redirect), that records the button presses and releases it gets.
    XWindowId make_button_window(int x, int y, unsigned width, unsigned height);
    // An ordinary application window of the test's own, left to the window manager (when
    // one runs) and mapped; with `full_screen` it asks to cover its monitor
    // (_NET_WM_STATE_FULLSCREEN) and, without a window manager, covers the screen itself.
    // It records its button presses and releases like a button window.
    XWindowId make_app_window(int x, int y, unsigned width, unsigned height,
                              bool full_screen = false);
    void destroy_window(XWindowId window);
    // Gives the window the keyboard focus and raises it: through the window manager when
    // one runs, directly otherwise.
    bool bring_to_front(XWindowId window);
    // Whether the top-level window holding `upper` is stacked above the one holding
    // `lower` (top-level: a child of the root, a window manager's frame for instance).
    std::optional<bool> stacked_above(XWindowId upper, XWindowId lower);
    // The window's rectangle in root coordinates: x, y, width, height.
    struct Rect {
        int x = 0, y = 0;
        unsigned width = 0, height = 0;
    };
    std::optional<Rect> root_rect(XWindowId window);
    // Button events recorded so far by windows made with make_button_window.
    const std::vector<ButtonEvent>& button_events();

    // From now on, every change of the window's title is recorded.
    void watch_titles(XWindowId window);
    // Title changes recorded so far (all of them, oldest first).
    const std::vector<TitleChange>& title_changes();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vt::e2e
