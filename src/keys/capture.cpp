/*
 * Runs the set_hotkey command and the main window's key handling while a new shortcut is being
 * captured. A capture is a CaptureChannel placed in records.capture_slot: the command thread waits
 * on it, and on_capture_key, or for the talk key a side-button outcome handed to
 * offer_capture_outcome, sends the first outcome and empties the slot, so one capture runs at a
 * time and takes one answer. set_hotkey checks that the main window is in front and the change
 * rate, validates the request, then switches the talk mode, applies the default talk key or
 * captures a combination, checks it, applies it, saves, and answers with get_hotkeys.
 */
#include "keys/capture.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/page_events.hpp"
#include "core/json.hpp"
#include "keys/hotkeys.hpp"
#include "keys/shortcut.hpp"
#include "keys/side_buttons.hpp"

namespace vt {

namespace {

constexpr std::string_view right_alt_message =
    "Right Alt (AltGr) types characters on many keyboards, so it can't be part of a shortcut. "
    "Use Ctrl and the left Alt key.";

// The two side-button codes, which capture_result turns away so the hook alone captures them.
constexpr std::uint32_t xbutton1_key = 0x05, xbutton2_key = 0x06;

bool is_modifier_key(std::uint32_t key) {
    return (key >= vk::shift && key <= vk::menu) || key == vk::lwin || key == vk::rwin ||
           (key >= vk::lshift && key <= vk::rmenu);
}

// What one key-down in the main window means for a waiting capture; none keeps waiting.
// A modifier counts when the event carried it or the keyboard still holds it: by the time
// the main thread sees a quick Ctrl+Alt+K, Ctrl and Alt may already be up again.
std::optional<CaptureOutcome> capture_result(KeyStates& keys, std::uint32_t key,
                                             const HeldModifiers& held) {
    // A modifier alone never finishes a capture: Ctrl then K ends on K.
    if (is_modifier_key(key)) return std::nullopt;
    bool ctrl = held.ctrl || keys.is_down(vk::control);
    bool alt = held.alt || keys.is_down(vk::menu);
    bool shift = held.shift || keys.is_down(vk::shift);
    bool super = held.super || keys.is_down(vk::lwin) || keys.is_down(vk::rwin);
    bool right_alt = held.alt_graph || keys.is_down(vk::rmenu);

    // Escape alone cancels; Escape with any modifier is neither a cancel nor a shortcut, so the
    // capture keeps waiting.
    if (key == vk::escape) {
        if (ctrl || alt || shift || super || right_alt) return std::nullopt;
        return CaptureOutcome{CaptureOutcome::Kind::cancel, {}};
    }
    // Side buttons never arrive as key events; they are the hook's to capture.
    if (key == xbutton1_key || key == xbutton2_key) return std::nullopt;
    auto name = canonical_key_name(key);
    // A key without a canonical name is ignored and the capture keeps waiting.
    if (!name) return std::nullopt;
    // Checked only once a named key arrives: AltGr alone waits, AltGr+K refuses the capture with
    // the message.
    if (right_alt)
        return CaptureOutcome{CaptureOutcome::Kind::refused, std::string(right_alt_message)};

    // Modifiers are written in a fixed order whatever order they were pressed in: Shift, Ctrl and
    // K give "Ctrl+Shift+K".
    std::string text;
    if (ctrl) text += "Ctrl+";
    if (alt) text += "Alt+";
    if (shift) text += "Shift+";
    if (super) text += "Super+";
    text += *name;
    return CaptureOutcome{CaptureOutcome::Kind::shortcut, std::move(text)};
}

bool main_window_in_front(WebviewShell& webview) {
    return webview.has_window(WindowLabel::main) && webview.is_visible(WindowLabel::main) &&
           webview.is_focused(WindowLabel::main);
}

// Counts the call unless five were counted in the last minute.
bool count_change(ShellContext& cx) {
    // Timestamps a minute old or older leave the front first; with five left the sixth call is
    // refused and not recorded, so refused calls do not push the wait further out.
    return cx.state.shortcut_changes.with([&](ShortcutChangeLog& log) {
        MonoTime now = cx.platform.clock.monotonic();
        while (!log.changes.empty() && now - log.changes.front() >= shortcut_change_window)
            log.changes.pop_front();
        if (log.changes.size() >= shortcut_change_limit) return false;
        log.changes.push_back(now);
        return true;
    });
}

Result<nlohmann::ordered_json> saved_info(ShellContext& cx) {
    // Saves the current choice, then reports it from the sections through get_hotkeys.
    save_hotkeys(cx);
    return get_hotkeys(cx);
}

Result<nlohmann::ordered_json> set_mode(ShellContext& cx, bool toggle) {
    // Switching mode ends any talk in progress; the page gets a cancel only if one was running.
    bool was_talking = cx.state.talk.with([&](TalkTimingSection& t) {
        t.toggle = toggle;
        bool talking = t.talk_start.has_value();
        t.talk_start.reset();
        return talking;
    });
    if (was_talking)
        deliver_event(cx.platform.webview, WindowLabel::main, ptt_script(TalkAction::cancel));
    return saved_info(cx);
}

// Opens the capture, waits for its outcome and closes it again whatever happened.
Result<CaptureOutcome> capture(ShellContext& cx, ShortcutAction action,
                               std::chrono::nanoseconds wait) {
    auto& records = cx.records;
    auto channel = std::make_shared<CaptureChannel>();
    bool opened = records.capture_slot.with([&](std::shared_ptr<CaptureChannel>& slot) {
        // A second capture while one waits is refused, not queued.
        if (slot) return false;
        slot = channel;
        return true;
    });
    if (!opened) return fail("Already waiting for a shortcut.");

    // Side buttons are captured only where one can be the talk key.
    const bool talk = action == ShortcutAction::talk && cx.platform.side_buttons.usable();
    // The hook takes side buttons only while this flag is set; the same pair after waiting turns
    // it off again.
    if (talk) {
        records.side_button_capture.store(true);
        ensure_hook_thread(cx);
    }

    std::optional<CaptureOutcome> outcome;
    bool wait_failed = false;
    try {
        // No outcome at the deadline (10 seconds by default) leaves outcome empty; an exception
        // becomes a plain failure so the cleanup below still runs.
        outcome = channel->wait_until(std::chrono::steady_clock::now() + wait);
    } catch (...) {
        wait_failed = true;
    }

    if (talk) {
        records.side_button_capture.store(false);
        ensure_hook_thread(cx);
    }
    records.capture_slot.with([&](std::shared_ptr<CaptureChannel>& slot) {
        // Cleared only if the slot still holds this channel: offer_capture_outcome may have
        // emptied it already, and a newer capture may since have filled it.
        if (slot == channel) slot.reset();
    });
    channel->close();

    if (wait_failed) return fail("Nothing changed.");
    if (!outcome) return fail("No shortcut was pressed. Nothing changed.");
    switch (outcome->kind) {
        case CaptureOutcome::Kind::cancel:
            return fail("Nothing changed.");
        case CaptureOutcome::Kind::refused:
            return fail(std::move(outcome->text));
        case CaptureOutcome::Kind::shortcut:
            break;
    }
    return std::move(*outcome);
}

}  // namespace

Result<HotkeyRequest> decode_hotkey_request(const nlohmann::json& request) {
    if (!request.is_object()) return fail(key_error("request", "expected an object"));
    auto action = get_string(request, "action");
    if (!action) return fail(nested_key_error("request", action.error()));
    auto mode = get_optional_string(request, "mode");
    if (!mode) return fail(nested_key_error("request", mode.error()));
    return HotkeyRequest{std::move(*action), std::move(*mode)};
}

nlohmann::ordered_json get_hotkeys(ShellContext& cx) {
    HotkeysSection hotkeys;
    bool toggle = false;
    // The talk section is read while the hotkeys section is held, so both come from one moment;
    // save_hotkeys nests them the same way.
    cx.state.hotkeys.with([&](HotkeysSection& h) {
        hotkeys = h;
        toggle = cx.state.talk.with([](TalkTimingSection& t) { return t.toggle; });
    });
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["talk"] = hotkeys.talk;
    info["pause"] = hotkeys.pause;
    info["mode"] = toggle ? "toggle" : "hold";
    info["taken"] = hotkeys.taken;
    // Read after the sections' locks are gone: the desktop's adapter has its own.
    auto talk = key_binding_report(cx, hotkeys.talk);
    auto pause = key_binding_report(cx, hotkeys.pause);
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    info["talk_trigger"] = text_or_null(talk.trigger);
    info["pause_trigger"] = text_or_null(pause.trigger);
    info["talk_pending"] = talk.pending;
    info["pause_pending"] = pause.pending;
    return info;
}

Result<nlohmann::ordered_json> set_hotkey(ShellContext& cx, const HotkeyRequest& request,
                                          std::chrono::nanoseconds wait,
                                          std::chrono::nanoseconds answer_wait) {
    // Checked before counting, so tries while the main window is hidden do not use up the five per
    // minute.
    if (!main_window_in_front(cx.platform.webview))
        return fail("Open Vellumtide Talk to change a shortcut.");
    // Counted before the request is validated, so malformed requests use up the allowance too.
    if (!count_change(cx)) return fail("Too many shortcut changes. Wait a minute and try again.");

    const std::string& action = request.action;
    if (action != "talk" && action != "pause" && action != "mode" && action != "talk_default")
        return fail("unknown action");
    if (request.mode && *request.mode != "toggle" && *request.mode != "hold")
        return fail("unknown mode");
    if (action != "mode" && request.mode) return fail("change the mode on its own");
    if (action == "mode" && !request.mode) return fail("say which mode");

    if (action == "mode") return set_mode(cx, *request.mode == "toggle");

    // The default talk key is applied directly, without a capture.
    if (action == "talk_default") {
        if (auto applied =
                apply_shortcut(cx, ShortcutAction::talk, default_talk_shortcut, answer_wait);
            !applied)
            return fail(std::move(applied.error()));
        return saved_info(cx);
    }

    const auto which = action == "talk" ? ShortcutAction::talk : ShortcutAction::pause;
    auto outcome = capture(cx, which, wait);
    if (!outcome) return fail(std::move(outcome.error()));
    const std::string& text = outcome->text;

    // Talk keys go through is_acceptable_talk_key; pause keys get the same length and
    // refused-combination checks load_hotkeys uses, so a saved choice reads back.
    if (which == ShortcutAction::talk) {
        if (!is_acceptable_talk_key(text))
            return fail(talk_rule_message(text, cx.platform.side_buttons.usable()));
    } else if (text.size() > max_shortcut_bytes || is_refused_combination(text)) {
        return fail(pause_rule_message(text));
    }

    if (auto applied = apply_shortcut(cx, which, text, answer_wait); !applied)
        return fail(std::move(applied.error()));
    return saved_info(cx);
}

bool offer_capture_outcome(ProcessRecords& records, CaptureOutcome outcome) {
    return records.capture_slot.with([&](std::shared_ptr<CaptureChannel>& slot) {
        // Without a waiting capture the outcome is dropped. The slot is emptied right after
        // sending, so any later key or button finds no capture.
        if (!slot) return false;
        (void)slot->send(std::move(outcome));
        slot.reset();
        return true;
    });
}

bool on_capture_key(ShellContext& cx, KeyEventKind kind, std::uint32_t virtual_key,
                    const HeldModifiers& held) {
    bool waiting = cx.records.capture_slot.with(
        [](std::shared_ptr<CaptureChannel>& slot) { return slot != nullptr; });
    // With no capture waiting, the event is left to the window.
    if (!waiting) return false;
    // Only key-downs are judged; key-ups and other events are still swallowed while the capture
    // waits.
    if (kind == KeyEventKind::key_down || kind == KeyEventKind::system_key_down) {
        if (auto outcome = capture_result(cx.platform.key_states, virtual_key, held))
            (void)offer_capture_outcome(cx.records, std::move(*outcome));
    }
    return true;
}

}  // namespace vt
