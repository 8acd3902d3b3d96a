/*
 * Keeps a mouse side button as the talk key, with a low-level hook running only while it is
 * needed. set_side_button stores the button and calls ensure_hook_thread, which starts or stops
 * the platform hook under the hook-thread lock, depending on the stored button and the capture
 * flag. The hook callback sorts each press into a talk or capture event and sends it on a channel.
 * run_side_button_events receives those events on its own thread and hands each one to
 * on_side_button_event.
 */
#include "keys/side_buttons.hpp"

#include <iostream>
#include <string>

#include "app/talk.hpp"
#include "keys/capture.hpp"

namespace vt {

Status set_side_button(ShellContext& cx, std::uint8_t button) {
    auto& records = cx.records;
    // Any value other than 1 or 2 clears the talk button; the hook still runs if a capture is
    // waiting.
    if (button != 1 && button != 2) {
        records.side_button.store(0);
        ensure_hook_thread(cx);
        return ok();
    }
    // The button is stored before ensure_hook_thread so that the call sees it as needed. If the
    // desktop's side buttons are not usable, no hook starts, the button goes back to 0 and the
    // call fails.
    records.side_button.store(button);
    ensure_hook_thread(cx);
    if (side_button_hook_running(cx)) return ok();
    records.side_button.store(0);
    return fail("the mouse side-button hook could not be installed");
}

bool side_button_hook_running(ShellContext& cx) {
    return cx.records.hook_thread.with([](HookThreadRecord& r) { return r.thread_id != 0; });
}

void ensure_hook_thread(ShellContext& cx) {
    auto& records = cx.records;
    // Where the desktop gives side buttons only to the program in front, no hook is started.
    bool needed = cx.platform.side_buttons.usable() &&
                  (records.side_button.load() != 0 || records.side_button_capture.load());
    // The lock stays held while a new hook thread starts, so that two callers never start
    // two hooks.
    records.hook_thread.with([&](HookThreadRecord& r) {
        if (!needed && r.thread_id != 0) {
            if (!cx.platform.side_buttons.stop(r.thread_id))
                std::cerr << "[mouse] the side-button hook thread had already ended\n";
            r.thread_id = 0;
        } else if (needed && r.thread_id == 0) {
            r.thread_id = cx.platform.side_buttons.start(
                [&cx](const SideButtonInput& input) { return side_button_hook(cx, input); });
        }
    });
}

bool side_button_hook(ShellContext& cx, const SideButtonInput& input) {
    auto& records = cx.records;
    if (input.button != 1 && input.button != 2) return false;
    NativeHandle main = records.main_handle_for_hook.load();
    // With no main handle recorded (0), the main window never counts as in front.
    bool main_in_front = main != 0 && main == cx.platform.foreground.current();

    SideButtonKind kind;
    // A waiting capture takes the press only while the main window is in front. Otherwise a press
    // of the talk button still works as the talk key.
    if (records.side_button_capture.load() && main_in_front) {
        kind = SideButtonKind::capture;
    } else if (input.button == records.side_button.load()) {
        kind = SideButtonKind::talk;
    } else {
        return false;
    }
    records.side_button_events.send(SideButtonEvent{input.down, input.button, kind});
    return true;
}

void on_side_button_event(ShellContext& cx, const SideButtonEvent& event) {
    if (event.kind == SideButtonKind::talk) {
        talk_event(cx, !event.down, cx.platform.clock.monotonic());
        return;
    }
    // A press queued before the desktop turned out to keep side buttons to the program in
    // front would offer a talk key that cannot work there.
    if (!event.down || !cx.platform.side_buttons.usable()) return;

    auto& keys = cx.platform.key_states;
    // Any held modifier, left or right, refuses the capture rather than offering the button.
    bool modifier = keys.is_down(vk::menu) || keys.is_down(vk::control) ||
                    keys.is_down(vk::shift) || keys.is_down(vk::lwin) || keys.is_down(vk::rwin) ||
                    keys.is_down(vk::rmenu);
    CaptureOutcome outcome;
    if (modifier) {
        outcome = {CaptureOutcome::Kind::refused, std::string(side_button_modifier_message)};
    } else {
        outcome = {CaptureOutcome::Kind::shortcut, event.button == 1 ? "XButton1" : "XButton2"};
    }
    (void)offer_capture_outcome(cx.records, std::move(outcome));
}

void run_side_button_events(ShellContext& cx) {
    while (auto event = cx.records.side_button_events.receive()) on_side_button_event(cx, *event);
}

}  // namespace vt
