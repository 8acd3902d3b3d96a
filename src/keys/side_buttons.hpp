// Keys: a mouse side button as the talk key. A low-level hook, present only while a side
// button is the talk key or a talk-key capture waits, swallows the chosen button and hands
// presses and releases to the side-button event thread, which turns them into talk events
// or capture outcomes.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "platform/keys.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::string_view side_button_modifier_message =
    "Press the mouse side button on its own, without Ctrl, Alt, Shift or Windows.";

// 0 for no side button, 1 or 2 for X button 1 or 2. Fails, leaving no side button, when the
// hook could not be installed.
[[nodiscard]] Status set_side_button(ShellContext& cx, std::uint8_t button);

// Starts the hook thread when a side button or a capture needs it and none runs; stops it
// when it runs and nothing needs it.
void ensure_hook_thread(ShellContext& cx);

// Whether the low-level hook is installed (its thread runs).
bool side_button_hook_running(ShellContext& cx);

// The hook procedure: true swallows the input. Reads only atomics and the foreground
// window, and sends without waiting.
bool side_button_hook(ShellContext& cx, const SideButtonInput& input);

// What the side-button event thread does with one event.
void on_side_button_event(ShellContext& cx, const SideButtonEvent& event);

// The side-button event thread's body: handles events until the channel closes.
void run_side_button_events(ShellContext& cx);

}  // namespace vt
