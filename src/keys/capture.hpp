// Keys: capturing a new shortcut. set_hotkey opens a capture and waits; the next key
// combination pressed in the main window (or, for the talk key, the next side button) is
// the answer, checked, put in effect and saved. Also the talk-mode switch, the default
// talk key and get_hotkeys.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "keys/hotkeys.hpp"
#include "platform/webview.hpp"
#include "state/shell_context.hpp"

namespace vt {

inline constexpr std::chrono::seconds capture_deadline{10};
inline constexpr std::size_t shortcut_change_limit = 5;
inline constexpr std::chrono::seconds shortcut_change_window{60};

// The argument of set_hotkey: an action ("talk", "pause", "mode", "talk_default") and,
// for "mode" only, a mode ("hold", "toggle"). Values are checked by set_hotkey.
struct HotkeyRequest {
    std::string action;
    std::optional<std::string> mode;
};

// The page's object to a request; an error names the member ("key request.action: missing").
[[nodiscard]] Result<HotkeyRequest> decode_hotkey_request(const nlohmann::json& request);

// {"talk","pause","mode","taken","talk_trigger","pause_trigger","talk_pending","pause_pending"}
// in that order. The triggers are what a deciding desktop says fires each key (null where
// the desktop binds exactly the key asked for, or has not answered); pending is true while
// its answer is awaited.
nlohmann::ordered_json get_hotkeys(ShellContext& cx);

// The command body, after the request is decoded; `wait` is how long a capture waits for a
// key (capture_deadline) and `answer_wait` how long a deciding desktop is waited for
// (desktop_answer_deadline); shorter only where a test needs it.
[[nodiscard]] Result<nlohmann::ordered_json> set_hotkey(
    ShellContext& cx, const HotkeyRequest& request,
    std::chrono::nanoseconds wait = capture_deadline,
    std::chrono::nanoseconds answer_wait = desktop_answer_deadline);

// Hands an outcome to the waiting capture, if one waits, and ends that capture: only the
// first outcome counts. Returns whether it was taken.
bool offer_capture_outcome(ProcessRecords& records, CaptureOutcome outcome);

// The main window's key events: while a capture waits every event is swallowed (true)
// and the first complete combination, Escape or refusal ends the capture.
bool on_capture_key(ShellContext& cx, KeyEventKind kind, std::uint32_t virtual_key,
                    const HeldModifiers& held = {});

}  // namespace vt
