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

std::optional<Warning> registration_warning(const std::string& talk, const std::string& pause,
                                            bool talk_broken, bool pause_broken) {
    if (talk_broken && pause_broken) {
        return Warning{"Shortcuts aren't working",
                       "Other apps already use " + talk + " and " + pause +
                           ". Close them and restart Vellumtide Talk, or use the Talk and Pause "
                           "buttons."};
    }
    if (talk_broken) {
        return Warning{"Talk shortcut isn't working",
                       "Another app already uses " + talk +
                           ". Close that app and restart Vellumtide Talk, or use the Talk "
                           "button."};
    }
    if (pause_broken) {
        return Warning{"Pause shortcut isn't working",
                       "Another app already uses " + pause +
                           ". Close that app and restart Vellumtide Talk, or use the Pause "
                           "button."};
    }
    return std::nullopt;
}

// Parses and registers a keyboard text; false when it has no key or is refused.
bool register_text(ShellContext& cx, std::string_view text) {
    auto parsed = parse_shortcut(text);
    if (!parsed || !parsed->has_key()) return false;
    return cx.platform.hotkeys.register_shortcut(*parsed).has_value();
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
    std::string current = cx.state.hotkeys.with([](HotkeysSection& h) { return h.talk; });
    if (current == text) return ok();

    if (!set_side_button(cx, button)) {
        (void)set_side_button(cx, side_button(current).value_or(0));
        return fail(
            "Windows didn't let Vellumtide Talk use the mouse side button. Your talk key is "
            "unchanged.");
    }
    end_talk(cx);
    if (auto old = parse_shortcut(current)) cx.platform.hotkeys.unregister_shortcut(*old);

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

    if (!cx.platform.hotkeys.register_shortcut(*parsed)) {
        if (old && !shared_with_other(*old)) (void)cx.platform.hotkeys.register_shortcut(*old);
        if (side_button_turned_off) (void)set_side_button(cx, *side_button_turned_off);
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

    bool talk_refused = false, talk_broken = false;
    if (auto button = side_button(talk)) {
        talk_broken = !set_side_button(cx, *button);
    } else if (!talk_conflict) {
        talk_broken = !register_text(cx, talk);
    } else {
        talk_refused = true;
    }

    bool pause_refused = false, pause_broken = false;
    if (!pause_conflict) {
        pause_broken = !register_text(cx, pause);
    } else {
        pause_refused = true;
    }

    for (auto warning : {layout_warning(talk, pause, talk_refused, pause_refused),
                         registration_warning(talk, pause, talk_broken, pause_broken)}) {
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
