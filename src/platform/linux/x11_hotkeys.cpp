#include "platform/linux/x11_hotkeys.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/layout_letters.hpp"
#include "platform/linux/x11_keycodes.hpp"
// Last: Xlib's macros would rewrite names in the headers above.
#include "platform/linux/x11_error_trap.hpp"
#include "platform/linux/x11_xlib.hpp"

namespace vt {
namespace {

// The modifiers a shortcut may name; every other modifier bit of an event is a lock key's.
constexpr unsigned shortcut_modifier_mask = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

// While a reported key is down its state is re-read this often, so that a release that
// never arrives (the grab was lost, the event went elsewhere) still ends the press.
constexpr int recheck_interval_ms = 20;

unsigned x_modifiers(std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & mod_ctrl) mask |= ControlMask;
    if (modifiers & mod_alt) mask |= Mod1Mask;
    if (modifiers & mod_shift) mask |= ShiftMask;
    if (modifiers & mod_super) mask |= Mod4Mask;
    return mask;
}

// The modifier bit (Mod1..Mod5, Lock) a key sits on in the current modifier mapping; 0 for
// none.
unsigned modifier_of_keysym(Display* display, KeySym keysym) {
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    if (keycode == 0) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (map == nullptr) return 0;
    unsigned mask = 0;
    auto per_modifier = static_cast<std::size_t>(map->max_keypermod);
    for (std::size_t modifier = 0; modifier < 8 && mask == 0; ++modifier)
        for (std::size_t slot = 0; slot < per_modifier; ++slot)
            if (map->modifiermap[modifier * per_modifier + slot] == keycode) {
                mask = 1u << modifier;
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

// Every combination of the lock modifiers, the empty one first.
std::vector<unsigned> lock_variants_of(Display* display) {
    std::vector<unsigned> locks;
    for (unsigned mask : {static_cast<unsigned>(LockMask), modifier_of_keysym(display, XK_Num_Lock),
                          modifier_of_keysym(display, XK_Scroll_Lock)})
        if (mask != 0 && (mask & shortcut_modifier_mask) == 0 &&
            std::find(locks.begin(), locks.end(), mask) == locks.end())
            locks.push_back(mask);
    std::vector<unsigned> variants{0};
    for (unsigned lock : locks) {
        auto count = variants.size();
        for (std::size_t i = 0; i < count; ++i) variants.push_back(variants[i] | lock);
    }
    return variants;
}

// Whether the server acts on the key itself under these modifiers, so that no client ever
// sees it: the standard keymaps give Ctrl+Alt+F1..F12 the console switches, and
// Ctrl+Alt+Backspace and a few keypad keys server controls.
bool kept_by_server(Display* display, unsigned keycode, unsigned modifiers) {
    unsigned consumed = 0;
    KeySym keysym = NoSymbol;
    if (!XkbLookupKeySym(display, static_cast<KeyCode>(keycode), modifiers, &consumed, &keysym))
        return false;
    return (keysym >= XF86XK_Switch_VT_1 && keysym <= XF86XK_Switch_VT_12) ||
           (keysym >= XF86XK_Ungrab && keysym <= XF86XK_LogGrabInfo) ||
           keysym == XK_Terminate_Server;
}

ShortcutRegistration refused(RefusalKind kind, std::string detail) {
    return std::unexpected(ShortcutRefusal{kind, std::move(detail)});
}

// The key a letter names in the keyboard's current group (layout_letters.hpp), read from the
// server at the time of asking: Xlib's copy of the keymap may lag behind a layout that was
// switched a moment ago. The US key of the letter when the keymap cannot be read.
unsigned keycode_of_letter_now(Display* display, char letter) {
    XkbDescPtr keyboard = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    XkbStateRec state{};
    if (keyboard == nullptr || XkbGetState(display, XkbUseCoreKbd, &state) != Success) {
        if (keyboard != nullptr) XkbFreeKeyboard(keyboard, 0, True);
        return keycode_of_letter(letter, [](unsigned) { return std::optional<char>(); });
    }
    auto letter_on_key = [&](unsigned keycode) -> std::optional<char> {
        if (keycode < unsigned{keyboard->min_key_code} ||
            keycode > unsigned{keyboard->max_key_code})
            return std::nullopt;
        auto key = static_cast<KeyCode>(keycode);
        int groups = XkbKeyNumGroups(keyboard, key);
        if (groups <= 0) return std::nullopt;
        // A key with fewer groups than the keyboard wraps the current one, XKB's default.
        int group = state.group % groups;
        if (XkbKeyGroupWidth(keyboard, key, group) < 1) return std::nullopt;
        return letter_of_keysym(
            static_cast<std::uint32_t>(XkbKeySymEntry(keyboard, key, 0, group)));
    };
    unsigned keycode = keycode_of_letter(letter, letter_on_key);
    XkbFreeKeyboard(keyboard, 0, True);
    return keycode;
}

bool is_letter_code(const std::string& code) {
    return code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z';
}

bool key_is_down(const std::array<char, 32>& keys, unsigned keycode) {
    auto byte = static_cast<unsigned>(static_cast<unsigned char>(keys[keycode / 8]));
    return ((byte >> (keycode % 8)) & 1u) != 0;
}

struct Report {
    Shortcut shortcut;
    KeyTransition transition;
};

struct Grab {
    Shortcut shortcut;
    unsigned keycode;
    unsigned modifiers;
};

}  // namespace

struct X11GlobalHotkeys::State {
    std::string open_error;
    ShortcutReach reach = ShortcutReach::whole_desktop;
    int wake_fd = -1;
    std::atomic<bool> stopping{false};
    // Set by the event thread when the server hung up; the connection is then unusable.
    std::atomic<bool> lost{false};

    // The connection and everything below it are used under this mutex only.
    std::mutex x;
    Display* display = nullptr;
    Window root = 0;
    std::vector<unsigned> lock_variants{0};
    std::vector<Grab> grabs;
    // Event thread only: events read but not yet handled (a release is judged by what
    // follows it), and the keys whose press was reported, with the shortcut they reported.
    std::deque<XEvent> unread;
    std::map<unsigned, Shortcut> down;

    std::mutex handler_mutex;
    std::function<void(const Shortcut&, KeyTransition)> handler;

    std::thread thread;

    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wake_fd, &one, sizeof one);
    }

    // Moves every event Xlib has, or can read without waiting, to `unread`.
    void fetch() {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            unread.push_back(event);
        }
    }

    std::array<char, 32> query_keymap() {
        std::array<char, 32> keys{};
        XQueryKeymap(display, keys.data());
        // The answer came after every event the server sent before it.
        fetch();
        return keys;
    }

    // The first unread event of the key, if it is a press: its time.
    std::optional<Time> next_press_time(unsigned keycode) const {
        for (const XEvent& event : unread) {
            if ((event.type == KeyPress || event.type == KeyRelease) &&
                event.xkey.keycode == keycode) {
                if (event.type == KeyPress) return event.xkey.time;
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    void on_press(const XKeyEvent& key, std::vector<Report>& reports) {
        if (down.contains(key.keycode)) return;  // auto-repeat
        unsigned modifiers = key.state & shortcut_modifier_mask;
        auto grab = std::find_if(grabs.begin(), grabs.end(), [&](const Grab& g) {
            return g.keycode == key.keycode && g.modifiers == modifiers;
        });
        if (grab == grabs.end()) return;
        down.emplace(key.keycode, grab->shortcut);
        reports.push_back({grab->shortcut, KeyTransition::pressed});
    }

    // Auto-repeat comes as a release and a press with the same time (or, with detectable
    // auto-repeat, as presses only). A release is real when the next press of the key has
    // another time, or when no press follows and the key is up.
    void on_release(const XKeyEvent& key, std::vector<Report>& reports) {
        auto pressed = down.find(key.keycode);
        if (pressed == down.end()) return;
        auto next = next_press_time(key.keycode);
        if (!next) {
            auto keys = query_keymap();
            next = next_press_time(key.keycode);
            // Still down with nothing after it: not a real release. The re-check while the
            // key is down ends the press when the key does come up.
            if (!next && key_is_down(keys, key.keycode)) return;
        }
        if (next && *next == key.time) return;
        reports.push_back({pressed->second, KeyTransition::released});
        down.erase(pressed);
    }

    void handle(XEvent& event, std::vector<Report>& reports) {
        switch (event.type) {
            case KeyPress:
                on_press(event.xkey, reports);
                break;
            case KeyRelease:
                on_release(event.xkey, reports);
                break;
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            default:
                break;
        }
    }

    // Handles every event that has arrived, then ends the presses whose key is up.
    void pump(std::vector<Report>& reports) {
        for (;;) {
            fetch();
            if (!unread.empty()) {
                while (!unread.empty()) {
                    XEvent event = unread.front();
                    unread.pop_front();
                    handle(event, reports);
                }
                // Handling may wait for an answer from the server (a keymap change fetches
                // the new map), and Xlib queues the events that come in meanwhile; the
                // socket will not signal them again.
                continue;
            }
            if (down.empty()) return;
            auto keys = query_keymap();
            if (!unread.empty()) continue;  // what arrived before the answer goes first
            for (auto it = down.begin(); it != down.end();) {
                if (key_is_down(keys, it->first)) {
                    ++it;
                } else {
                    reports.push_back({it->second, KeyTransition::released});
                    it = down.erase(it);
                }
            }
            return;
        }
    }

    void deliver(const std::vector<Report>& reports) {
        if (reports.empty()) return;
        std::function<void(const Shortcut&, KeyTransition)> current;
        {
            std::lock_guard lock(handler_mutex);
            current = handler;
        }
        if (!current) return;
        for (const Report& report : reports) current(report.shortcut, report.transition);
    }

    ShortcutRegistration grab(const Shortcut& shortcut, unsigned keycode, unsigned modifiers) {
        std::lock_guard lock(x);
        // One grab serves one registration: a second one of the same shortcut (the talk and
        // the pause key on one combination) must fail as it does for any other holder, or
        // the later key would be silently dead.
        bool registered = std::any_of(grabs.begin(), grabs.end(),
                                      [&](const Grab& g) { return g.shortcut == shortcut; });
        if (registered) return refused(RefusalKind::taken, "this shortcut is registered already");
        if (is_letter_code(shortcut.key)) keycode = keycode_of_letter_now(display, shortcut.key[3]);
        // Two letters can name one key on a layout that shows some Latin letters only; the
        // grab would then answer for whichever came first.
        bool same_key = std::any_of(grabs.begin(), grabs.end(), [&](const Grab& g) {
            return g.keycode == keycode && g.modifiers == modifiers;
        });
        if (same_key)
            return refused(RefusalKind::taken, "another shortcut here grabs the same key");
        // The grab would be granted and never fire.
        if (kept_by_server(display, keycode, modifiers))
            return refused(RefusalKind::kept_by_desktop,
                           "the X server keeps this key combination for itself");
        X11ErrorTrap trap(display);
        for (unsigned variant : lock_variants)
            XGrabKey(display, static_cast<int>(keycode), modifiers | variant, root, False,
                     GrabModeAsync, GrabModeAsync);
        int error = trap.sync();
        if (error != Success) {
            // A refusal of one variant leaves none of them behind.
            for (unsigned variant : lock_variants)
                XUngrabKey(display, static_cast<int>(keycode), modifiers | variant, root);
            trap.sync();
            if (error == BadAccess)
                return refused(RefusalKind::taken,
                               "another X client already grabs this key combination");
            return refused(RefusalKind::unusable,
                           "the X server refused to grab this key combination");
        }
        grabs.push_back({shortcut, keycode, modifiers});
        return {};
    }

    void run() {
        pthread_setname_np(pthread_self(), "vt-hotkeys");
        int connection = -1;
        {
            std::lock_guard lock(x);
            connection = XConnectionNumber(display);
        }
        std::vector<Report> reports;
        for (;;) {
            int timeout = -1;
            {
                std::lock_guard lock(x);
                if (stopping) return;
                pump(reports);
                if (!down.empty()) timeout = recheck_interval_ms;
            }
            deliver(reports);
            reports.clear();
            std::array<pollfd, 2> watched{{{connection, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
            if (poll(watched.data(), watched.size(), timeout) < 0) continue;
            if (watched[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = read(wake_fd, &count, sizeof count);
            }
            // The server went away: Xlib would end the process on the next read, and no
            // key will ever come again.
            if (watched[0].revents & (POLLHUP | POLLERR)) {
                lost = true;
                return;
            }
        }
    }
};

X11GlobalHotkeys::X11GlobalHotkeys(const std::string& display_name, Repeats repeats,
                                   ShortcutReach reach)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.reach = reach;
    s.display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (s.display == nullptr) {
        s.open_error = "cannot open the X display" +
                       (display_name.empty() ? std::string() : " " + display_name);
        return;
    }
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake_fd < 0) {
        XCloseDisplay(s.display);
        s.display = nullptr;
        s.open_error = "cannot create the hotkey thread's wake-up descriptor";
        return;
    }
    s.root = XDefaultRootWindow(s.display);
    // Presses only spare the release check its round trip; it copes with servers that
    // ignore the request.
    if (repeats == Repeats::presses_only) XkbSetDetectableAutoRepeat(s.display, True, nullptr);
    s.lock_variants = lock_variants_of(s.display);
    try {
        s.thread = std::thread([&s] { s.run(); });
    } catch (const std::system_error&) {
        XCloseDisplay(s.display);
        s.display = nullptr;
        close(s.wake_fd);
        s.open_error = "cannot start the hotkey thread";
    }
}

X11GlobalHotkeys::~X11GlobalHotkeys() {
    State& s = *state_;
    if (s.display == nullptr) return;
    s.stopping = true;
    s.wake();
    if (s.thread.joinable()) s.thread.join();
    // Closing the connection releases its grabs. A lost one is left alone: Xlib treats any
    // use of it, closing included, as fatal.
    if (!s.lost) XCloseDisplay(s.display);
    close(s.wake_fd);
}

Status X11GlobalHotkeys::connected() const {
    if (state_->display == nullptr) return fail(state_->open_error);
    return ok();
}

ShortcutRegistration X11GlobalHotkeys::register_shortcut(const Shortcut& shortcut,
                                                         ShortcutPurpose) {
    if (!shortcut.has_key())
        return refused(RefusalKind::unusable,
                       "a global shortcut needs a key besides its modifiers");
    if ((shortcut.modifiers & ~(mod_ctrl | mod_alt | mod_shift | mod_super)) != 0)
        return refused(RefusalKind::unusable, "unknown modifier in shortcut");
    auto keycode = x_keycode_of_code(shortcut.key);
    if (!keycode || *keycode > 255)
        return refused(RefusalKind::unusable, "no X key for " + shortcut.key);

    State& s = *state_;
    if (s.display == nullptr) return refused(RefusalKind::unusable, s.open_error);
    if (s.lost) return refused(RefusalKind::unusable, "the connection to the X server was lost");
    ShortcutRegistration grabbed = s.grab(shortcut, *keycode, x_modifiers(shortcut.modifiers));
    // Every round trip, refused ones too, may have read key events into Xlib's queue
    // behind the event thread's back.
    s.wake();
    return grabbed;
}

void X11GlobalHotkeys::unregister_shortcut(const Shortcut& shortcut) {
    State& s = *state_;
    if (s.display == nullptr || s.lost) return;
    {
        std::lock_guard lock(s.x);
        auto grab = std::find_if(s.grabs.begin(), s.grabs.end(),
                                 [&](const Grab& g) { return g.shortcut == shortcut; });
        if (grab == s.grabs.end()) return;
        X11ErrorTrap trap(s.display);
        for (unsigned variant : s.lock_variants)
            XUngrabKey(s.display, static_cast<int>(grab->keycode), grab->modifiers | variant,
                       s.root);
        trap.sync();
        s.grabs.erase(grab);
    }
    s.wake();
}

ShortcutReach X11GlobalHotkeys::reach() const {
    return state_->reach;
}

void X11GlobalHotkeys::set_handler(std::function<void(const Shortcut&, KeyTransition)> handler) {
    std::lock_guard lock(state_->handler_mutex);
    state_->handler = std::move(handler);
}

}  // namespace vt
