#include "keys/hotkeys.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/settings_files.hpp"
#include "app/talk.hpp"
#include "core/json.hpp"
#include "keys/layout_check.hpp"
#include "keys/shortcut.hpp"
#include "keys/side_buttons.hpp"
#include "tray/tray_state.hpp"

namespace vt {

namespace {

struct Warning {
    std::string title;
    std::string body;
};

std::optional<Warning> layout_warning(const std::string& talk, const std::string& pause,
                                      bool talk_refused, bool pause_refused) {
    if (talk_refused && pause_refused) {
        return Warning{"Shortcuts are off",
                       talk + " and " + pause +
                           " type characters on a keyboard layout on this PC, so Vellumtide "
                           "Talk didn't take them. Use the Talk and Pause buttons, or pick "
                           "different shortcuts."};
    }
    if (talk_refused) {
        return Warning{"Talk shortcut is off",
                       talk +
                           " types a character on a keyboard layout on this PC, so Vellumtide "
                           "Talk didn't take it. Use the Talk button, or pick a different "
                           "shortcut."};
    }
    if (pause_refused) {
        return Warning{"Pause shortcut is off",
                       pause +
                           " types a character on a keyboard layout on this PC, so Vellumtide "
                           "Talk didn't take it. Use the Pause button, or pick a different "
                           "shortcut."};
    }
    return std::nullopt;
}

// Why a key that was not refused by the layouts is not in effect.
enum class KeyFailure { none, not_working, kept_by_desktop };

// What one key's failure means and what the user can do, naming the key's own button. A
// combination the desktop keeps will not come free when some program closes, so it is
// never blamed on another app.
std::string failure_sentences(KeyFailure failure, const std::string& text,
                              std::string_view button) {
    if (failure == KeyFailure::kept_by_desktop)
        return text +
               " is kept by the desktop for its own use, so Vellumtide Talk can't take it. Use "
               "the " +
               std::string(button) + " button, or pick a different shortcut.";
    return "Another app already uses " + text +
           ". Close that app and restart Vellumtide Talk, or use the " + std::string(button) +
           " button.";
}

std::optional<Warning> registration_warning(const std::string& talk, const std::string& pause,
                                            KeyFailure talk_failure, KeyFailure pause_failure) {
    using enum KeyFailure;
    if (talk_failure == not_working && pause_failure == not_working) {
        return Warning{"Shortcuts aren't working",
                       "Other apps already use " + talk + " and " + pause +
                           ". Close them and restart Vellumtide Talk, or use the Talk and Pause "
                           "buttons."};
    }
    if (talk_failure == kept_by_desktop && pause_failure == kept_by_desktop) {
        return Warning{"Shortcuts aren't working",
                       talk + " and " + pause +
                           " are kept by the desktop for its own use, so Vellumtide Talk can't "
                           "take them. Use the Talk and Pause buttons, or pick different "
                           "shortcuts."};
    }
    if (talk_failure != none && pause_failure != none) {
        // One key taken by another app, the other kept by the desktop: each its own advice.
        return Warning{"Shortcuts aren't working",
                       failure_sentences(talk_failure, talk, "Talk") + " " +
                           failure_sentences(pause_failure, pause, "Pause")};
    }
    if (talk_failure != none)
        return Warning{"Talk shortcut isn't working",
                       failure_sentences(talk_failure, talk, "Talk")};
    if (pause_failure != none)
        return Warning{"Pause shortcut isn't working",
                       failure_sentences(pause_failure, pause, "Pause")};
    return std::nullopt;
}

// Where the desktop lets the shortcuts reach only this program's own windows (an X11 grab
// under a Wayland compositor), the keys that are in effect still only work while the shell
// is in front; the user would otherwise find them dead in every other app.
std::optional<Warning> reach_warning(const std::string& talk, const std::string& pause,
                                     bool talk_in_effect, bool pause_in_effect) {
    if (talk_in_effect && pause_in_effect) {
        return Warning{"Shortcuts work only in Vellumtide Talk",
                       "On this Wayland desktop, " + talk + " and " + pause +
                           " work only while Vellumtide Talk is in front."};
    }
    if (talk_in_effect) {
        return Warning{
            "Talk shortcut works only in Vellumtide Talk",
            "On this Wayland desktop, " + talk + " works only while Vellumtide Talk is in front."};
    }
    if (pause_in_effect) {
        return Warning{
            "Pause shortcut works only in Vellumtide Talk",
            "On this Wayland desktop, " + pause + " works only while Vellumtide Talk is in front."};
    }
    return std::nullopt;
}

// Parses and registers a keyboard text; a text without a key counts as not working.
KeyFailure register_text(ShellContext& cx, std::string_view text, ShortcutPurpose purpose) {
    auto parsed = parse_shortcut(text);
    if (!parsed || !parsed->has_key()) return KeyFailure::not_working;
    auto registered = cx.platform.hotkeys.register_shortcut(*parsed, purpose);
    if (registered) return KeyFailure::none;
    return registered.error().kind == RefusalKind::kept_by_desktop ? KeyFailure::kept_by_desktop
                                                                   : KeyFailure::not_working;
}

std::optional<Shortcut> parsed_with_key(std::string_view text) {
    auto parsed = parse_shortcut(text);
    if (!parsed || !parsed->has_key()) return std::nullopt;
    return *parsed;
}

void forget_texts(HotkeysSection& h, const std::string& old_text, const std::string& new_text) {
    std::erase_if(h.taken, [&](const std::string& t) { return t == old_text || t == new_text; });
}

Status apply_side_button(ShellContext& cx, std::string_view text, std::uint8_t button) {
    auto [current, pause] = cx.state.hotkeys.with([](HotkeysSection& h) {
        return std::pair{h.talk, h.pause};
    });
    if (current == text) return ok();

    if (!set_side_button(cx, button)) {
        (void)set_side_button(cx, side_button(current).value_or(0));
        return fail(
            "Windows didn't let Vellumtide Talk use the mouse side button. Your talk key is "
            "unchanged.");
    }
    end_talk(cx);
    // A hand-edited file can give both keys the same combination; the registration then
    // serves the pause key from now on.
    if (auto old = parse_shortcut(current); old && parsed_with_key(pause) != *old)
        cx.platform.hotkeys.unregister_shortcut(*old);

    std::string new_text(text);
    cx.state.hotkeys.with([&](HotkeysSection& h) {
        h.talk = new_text;
        forget_texts(h, current, new_text);
    });
    return ok();
}

Status apply_keyboard(ShellContext& cx, ShortcutAction action, std::string_view text) {
    auto parsed = parse_shortcut(text);
    // A text without a key cannot be registered, so it is not a combination either.
    if (!parsed || !parsed->has_key())
        return fail(std::string(text) + " isn't a key combination we recognise.");
    if (auto conflict = layout_conflict(cx.platform.layouts, text)) return fail(*conflict);

    const bool talk = action == ShortcutAction::talk;
    auto [current, other] = cx.state.hotkeys.with([&](HotkeysSection& h) {
        return talk ? std::pair{h.talk, h.pause} : std::pair{h.pause, h.talk};
    });
    // A hand-edited file can give both keys the same combination; the one registration
    // then belongs to the other key and must survive this key's change.
    auto shared_with_other = [&, other_text = other](const Shortcut& s) {
        return parsed_with_key(other_text) == s;
    };

    auto old = parse_shortcut(current);
    if (old) {
        if (*old == *parsed) return ok();
        if (!shared_with_other(*old)) cx.platform.hotkeys.unregister_shortcut(*old);
    }

    std::optional<std::uint8_t> side_button_turned_off;
    if (talk) {
        if (auto button = side_button(current)) {
            (void)set_side_button(cx, 0);
            side_button_turned_off = button;
        }
    }

    end_talk(cx);

    const auto purpose = talk ? ShortcutPurpose::talk : ShortcutPurpose::pause;
    if (auto registered = cx.platform.hotkeys.register_shortcut(*parsed, purpose); !registered) {
        if (old && !shared_with_other(*old))
            (void)cx.platform.hotkeys.register_shortcut(*old, purpose);
        if (side_button_turned_off) (void)set_side_button(cx, *side_button_turned_off);
        if (registered.error().kind == RefusalKind::kept_by_desktop)
            return fail(std::string(text) +
                        " is kept by the desktop for its own use. Press a different combination.");
        return fail("Another app already uses " + std::string(text) +
                    ". Press a different combination.");
    }

    std::string new_text(text);
    cx.state.hotkeys.with([&](HotkeysSection& h) {
        (talk ? h.talk : h.pause) = new_text;
        forget_texts(h, current, new_text);
    });
    return ok();
}

}  // namespace

HotkeyChoice load_hotkeys(const nlohmann::json& value) {
    HotkeyChoice choice;
    if (!value.is_object()) return choice;

    if (auto talk = value.find("talk"); talk != value.end() && talk->is_string()) {
        const auto& text = talk->get_ref<const std::string&>();
        if (is_acceptable_talk_key(text)) choice.talk = text;
    }
    if (auto pause = value.find("pause"); pause != value.end() && pause->is_string()) {
        const auto& text = pause->get_ref<const std::string&>();
        if (text.size() <= max_shortcut_bytes && !is_refused_combination(text)) choice.pause = text;
    }
    if (auto mode = value.find("mode"); mode != value.end() && mode->is_string())
        choice.toggle = mode->get_ref<const std::string&>() == "toggle";
    return choice;
}

HotkeyChoice load_hotkeys(std::string_view bytes) {
    auto parsed = parse_json(bytes, DuplicateKeys::allow);
    if (!parsed) return HotkeyChoice{};
    return load_hotkeys(*parsed);
}

std::string hotkeys_json(const HotkeyChoice& choice) {
    nlohmann::json object{{"mode", choice.toggle ? "toggle" : "hold"},
                          {"pause", choice.pause},
                          {"talk", choice.talk}};
    return to_compact_json(object);
}

void read_hotkeys_file(ShellContext& cx) {
    auto path = settings_path(cx.platform.paths, hotkeys_file_name);
    if (!path) return;
    // The plain read answers only for a JSON object; everything else it cannot give reads
    // as the defaults, which are the sections' initial values.
    auto object = read_json_object(*path);
    if (!object) return;
    HotkeyChoice choice = load_hotkeys(*object);
    cx.state.hotkeys.with([&](HotkeysSection& h) {
        h.talk = choice.talk;
        h.pause = choice.pause;
    });
    cx.state.talk.with([&](TalkTimingSection& t) { t.toggle = choice.toggle; });
}

void save_hotkeys(ShellContext& cx) {
    // The snapshot is taken inside the save lock so that the last save to finish always
    // writes the newest choice.
    std::lock_guard<std::mutex> one_save(cx.records.hotkeys_save);
    HotkeyChoice choice;
    cx.state.hotkeys.with([&](HotkeysSection& h) {
        choice.talk = h.talk;
        choice.pause = h.pause;
        choice.toggle = cx.state.talk.with([](TalkTimingSection& t) { return t.toggle; });
    });
    auto path = settings_path(cx.platform.paths, hotkeys_file_name);
    if (!path) return;
    if (!replace_file(*path, hotkeys_json(choice), FolderFailure::ignore))
        std::cerr << "[hotkeys] could not save the talk key choice\n";
}

void register_hotkeys_at_startup(ShellContext& cx) {
    auto [talk, pause] = cx.state.hotkeys.with([](HotkeysSection& h) {
        return std::pair{h.talk, h.pause};
    });

    auto talk_conflict = layout_conflict(cx.platform.layouts, talk);
    auto pause_conflict = layout_conflict(cx.platform.layouts, pause);

    bool talk_refused = false;
    KeyFailure talk_failure = KeyFailure::none;
    if (auto button = side_button(talk)) {
        if (!set_side_button(cx, *button)) talk_failure = KeyFailure::not_working;
    } else if (!talk_conflict) {
        talk_failure = register_text(cx, talk, ShortcutPurpose::talk);
    } else {
        talk_refused = true;
    }

    bool pause_refused = false;
    KeyFailure pause_failure = KeyFailure::none;
    if (!pause_conflict) {
        pause_failure = register_text(cx, pause, ShortcutPurpose::pause);
    } else {
        pause_refused = true;
    }

    const bool talk_broken = talk_failure != KeyFailure::none;
    const bool pause_broken = pause_failure != KeyFailure::none;
    std::optional<Warning> reach;
    if (cx.platform.hotkeys.reach() == ShortcutReach::own_windows)
        reach = reach_warning(talk, pause, !talk_refused && !talk_broken,
                              !pause_refused && !pause_broken);
    for (auto warning : {layout_warning(talk, pause, talk_refused, pause_refused),
                         registration_warning(talk, pause, talk_failure, pause_failure), reach}) {
        if (warning) (void)cx.platform.notifier.notify(warning->title, warning->body);
    }

    std::vector<std::string> taken;
    auto add = [&](bool applies, const std::string& text) {
        if (applies && std::ranges::find(taken, text) == taken.end()) taken.push_back(text);
    };
    add(talk_refused, talk);
    add(pause_refused, pause);
    add(talk_broken, talk);
    add(pause_broken, pause);
    cx.state.hotkeys.with([&](HotkeysSection& h) { h.taken = std::move(taken); });
}

Status apply_shortcut(ShellContext& cx, ShortcutAction action, std::string_view text) {
    std::lock_guard<std::mutex> one_change(cx.records.shortcut_apply);
    if (action == ShortcutAction::talk) {
        if (auto button = side_button(text)) return apply_side_button(cx, text, *button);
    }
    return apply_keyboard(cx, action, text);
}

void on_shortcut_event(ShellContext& cx, const Shortcut& shortcut, KeyTransition transition) {
    auto [talk, pause] = cx.state.hotkeys.with([](HotkeysSection& h) {
        return std::pair{h.talk, h.pause};
    });

    if (parsed_with_key(talk) == shortcut) {
        talk_event(cx, transition == KeyTransition::released, cx.platform.clock.monotonic());
        return;
    }
    if (transition == KeyTransition::pressed && parsed_with_key(pause) == shortcut)
        on_pause_key(cx);
}

}  // namespace vt
