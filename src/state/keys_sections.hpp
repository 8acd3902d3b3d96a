// State: the talk keys' sections (talk timing, the two shortcuts, the change log) and the
// records a shortcut capture and the side-button hook hand between threads.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/mpsc_channel.hpp"
#include "core/oneshot_channel.hpp"

namespace vt {

inline constexpr std::string_view default_talk_shortcut = "Ctrl+Alt+Space";
#if defined(_WIN32)
inline constexpr std::string_view default_pause_shortcut = "Ctrl+Alt+F10";
#else
// X servers keep Ctrl+Alt+F1…F12 for switching consoles, so Ctrl+Alt+F10 could never work
// there. With Shift added the key type of the function keys leaves F10 alone, no default
// keymap of GNOME, KDE Plasma, Xfce, Cinnamon or MATE binds it, applications do not use it,
// and it keeps the Windows key's shape: a pause key that is hard to press by accident.
inline constexpr std::string_view default_pause_shortcut = "Ctrl+Alt+Shift+F10";
#endif

struct TalkTimingSection {
    std::optional<MonoTime> talk_start;  // a talk is in progress exactly while set
    bool toggle = false;                 // false: hold mode
};

struct HotkeysSection {
    std::string talk{default_talk_shortcut};
    std::string pause{default_pause_shortcut};
    std::vector<std::string> taken;  // texts not in effect since start-up
    // The side-button talk key hotkeys.json names while this session, which cannot use side
    // buttons, talks with the default key instead: it is written back unchanged, so that the
    // next X11 session has the button again. Empty once the user picks a talk key.
    std::optional<std::string> talk_on_file;
};

struct ShortcutChangeLog {
    std::deque<MonoTime> changes;  // oldest first, for the rate limit
};

// What a shortcut capture ends with: a shortcut text, the user's Escape, or a refusal
// message for the user.
struct CaptureOutcome {
    enum class Kind : std::uint8_t { shortcut, cancel, refused };
    Kind kind = Kind::cancel;
    std::string text;
    bool operator==(const CaptureOutcome&) const = default;
};

// One capture's channel: the key handlers send at most one outcome, the capture waits for it.
using CaptureChannel = OneShotChannel<CaptureOutcome>;

// A side-button press or release the hook hands to the side-button event thread.
enum class SideButtonKind : std::uint8_t { capture, talk };
struct SideButtonEvent {
    bool down = false;
    std::uint8_t button = 0;  // 1 or 2
    SideButtonKind kind = SideButtonKind::talk;
    bool operator==(const SideButtonEvent&) const = default;
};

// The hook sends from the desktop's input path, so it must never wait.
using SideButtonChannel = MpscChannel<SideButtonEvent>;

// Where the desktop answers registrations later: what has come of each key's binding so far,
// so that the user hears of a refusal or a changed trigger once, however often the desktop
// answers again (its service may go away and come back).
enum class BindingOutcome : std::uint8_t { none, bound, changed, refused };

struct KeyBindingWatch {
    std::string text;  // the key text whose answers are followed; empty: none followed
    BindingOutcome outcome = BindingOutcome::none;  // the last answer acted on
    std::string trigger;                            // of a changed binding
};

struct BindingWatch {
    KeyBindingWatch talk, pause;
    std::uint64_t rounds = 0;  // answer rounds seen so far; a waiting change watches it move
};

struct HookThreadRecord {
    std::uint64_t thread_id = 0;  // the running hook thread; 0 when none runs
};

}  // namespace vt
