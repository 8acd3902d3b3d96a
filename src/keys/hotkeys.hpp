// Keys: the user's talk key, pause key and talk mode — hotkeys.json, the registration of
// both shortcuts at start-up with the warnings that tell the user when one was not taken,
// switching a key to a new text, and the handler that turns the global shortcut reports
// into talk and pause actions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/keys.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::string_view hotkeys_file_name = "hotkeys.json";

// How long a change waits for a deciding desktop to answer (its dialog asks the user). A
// change still unanswered then stays asked for; the answer is told when it comes.
inline constexpr std::chrono::seconds desktop_answer_deadline{30};

inline constexpr std::string_view side_button_unusable_message =
    "On this Wayland desktop a mouse side button can't be the talk key. Pick a key "
    "combination.";

// What hotkeys.json holds.
struct HotkeyChoice {
    std::string talk{default_talk_shortcut};
    std::string pause{default_pause_shortcut};
    bool toggle = false;
    bool operator==(const HotkeyChoice&) const = default;
};

// The file's bytes to a choice: a member that is missing or fails its rule takes its
// default; anything but a JSON object gives all three defaults.
HotkeyChoice load_hotkeys(std::string_view bytes);
HotkeyChoice load_hotkeys(const nlohmann::json& value);

// The file's content: compact, keys sorted ("mode", "pause", "talk").
std::string hotkeys_json(const HotkeyChoice& choice);

// Reads hotkeys.json into the hotkeys and talk-timing sections; a file that cannot be read
// leaves both as they are.
void read_hotkeys_file(ShellContext& cx);

// Writes hotkeys.json from the sections. A failure is only written to the diagnostics:
// the choice stays in effect for this run.
void save_hotkeys(ShellContext& cx);

// Start-up: checks both shortcuts against the keyboard layouts, registers them (or starts
// the side-button hook), shows at most one layout warning and one registration warning
// (a combination the desktop keeps for itself is named as such, never blamed on another
// app), where the desktop lets the keys reach only the shell's own windows says so once,
// and records the texts not in effect in `taken`. A stored side-button talk key where side
// buttons cannot be hooked gives way to the default talk key for this run (said once, the
// file left as it is). Where the desktop answers later, its answers are followed from here
// on (`on_bindings_changed`).
void register_hotkeys_at_startup(ShellContext& cx);

enum class ShortcutAction { talk, pause };

// Puts a new text in effect for the talk or the pause key, or fails with a message for the
// user; on failure the texts and registrations are as before. Where the desktop answers
// later, waits up to `answer_wait` for its answer: a refusal fails and restores the old key,
// no answer in time leaves the new key asked for (and succeeds).
[[nodiscard]] Status apply_shortcut(ShellContext& cx, ShortcutAction action, std::string_view text,
                                    std::chrono::nanoseconds answer_wait = desktop_answer_deadline);

// The bindings handler: the desktop answered (or its service went away or came back). Tells
// the user once of each refused or changed key binding and keeps `taken` in step. Takes only
// short locks; the warning is shown from the main thread.
void on_bindings_changed(ShellContext& cx);

// What the desktop made of a key text: its trigger description where a deciding desktop
// bound it and named one, and whether its answer is still awaited.
struct KeyBindingReport {
    std::optional<std::string> trigger;
    bool pending = false;
};
KeyBindingReport key_binding_report(ShellContext& cx, std::string_view text);

// The global shortcut handler: the talk key's presses and releases become talk events, the
// pause key's presses the tray's pause or go-live action.
void on_shortcut_event(ShellContext& cx, const Shortcut& shortcut, KeyTransition transition);

}  // namespace vt
