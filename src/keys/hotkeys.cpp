#include "keys/hotkeys.hpp"

#include <algorithm>
#include <chrono>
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

// A stored side-button talk key where side buttons cannot be one: this session talks with
// the default key, and the file keeps the button for the next X11 session.
Warning side_button_fallback_warning(const std::string& button) {
    return Warning{"Talk shortcut changed for Wayland",
                   "On this Wayland desktop a mouse side button can't be the talk key, so "
                   "Vellumtide Talk uses " +
                       std::string(default_talk_shortcut) + " instead of " + button + ". " +
                       button + " works again in an X11 session."};
}

// One key's news from a deciding desktop's answer round.
struct KeyNews {
    BindingOutcome outcome = BindingOutcome::none;
    std::string trigger;
};

std::string refusal_sentence(const std::string& text, std::string_view button) {
    return "The desktop didn't bind " + text + " for Vellumtide Talk. Use the " +
           std::string(button) + " button, or pick a different shortcut.";
}

std::string changed_sentence(const std::string& text, std::string_view what,
                             const std::string& trigger) {
    if (trigger.empty())
        return "The desktop set the " + std::string(what) + " shortcut to another key instead of " +
               text + "; its shortcut settings show which.";
    return "The desktop set the " + std::string(what) + " shortcut to " + trigger + " instead of " +
           text + ".";
}

// At most one warning per answer round. A refusal leaves a key dead, so it names the
// warning; a changed trigger still works and is only told.
std::optional<Warning> answer_warning(const std::string& talk, const std::string& pause,
                                      const KeyNews& talk_news, const KeyNews& pause_news) {
    using enum BindingOutcome;
    const bool talk_refused = talk_news.outcome == refused;
    const bool pause_refused = pause_news.outcome == refused;
    const bool talk_changed = talk_news.outcome == changed;
    const bool pause_changed = pause_news.outcome == changed;
    if (talk_refused && pause_refused) {
        return Warning{"Shortcuts aren't working",
                       "The desktop didn't bind " + talk + " and " + pause +
                           " for Vellumtide Talk. Use the Talk and Pause buttons, or pick "
                           "different shortcuts."};
    }
    if (talk_refused) {
        std::string body = refusal_sentence(talk, "Talk");
        if (pause_changed) body += " " + changed_sentence(pause, "pause", pause_news.trigger);
        return Warning{"Talk shortcut isn't working", std::move(body)};
    }
    if (pause_refused) {
        std::string body = refusal_sentence(pause, "Pause");
        if (talk_changed) body += " " + changed_sentence(talk, "talk", talk_news.trigger);
        return Warning{"Pause shortcut isn't working", std::move(body)};
    }
    if (talk_changed && pause_changed) {
        return Warning{"Shortcuts changed",
                       changed_sentence(talk, "talk", talk_news.trigger) + " " +
                           changed_sentence(pause, "pause", pause_news.trigger)};
    }
    if (talk_changed)
        return Warning{"Talk shortcut changed", changed_sentence(talk, "talk", talk_news.trigger)};
    if (pause_changed)
        return Warning{"Pause shortcut changed",
                       changed_sentence(pause, "pause", pause_news.trigger)};
    return std::nullopt;
}

std::optional<ShortcutBinding> find_binding(const std::vector<ShortcutBinding>& all,
                                            const Shortcut& shortcut) {
    auto found = std::ranges::find(all, shortcut, &ShortcutBinding::shortcut);
    if (found == all.end()) return std::nullopt;
    return *found;
}

BindingOutcome outcome_of(const ShortcutBinding& binding) {
    switch (binding.state) {
        case BindingState::pending:
            return BindingOutcome::none;
        case BindingState::refused:
            return BindingOutcome::refused;
        case BindingState::bound:
            break;
    }
    return binding.changed ? BindingOutcome::changed : BindingOutcome::bound;
}

KeyBindingWatch& watch_of(BindingWatch& watch, ShortcutAction action) {
    return action == ShortcutAction::talk ? watch.talk : watch.pause;
}

// Shows a warning from the main thread, where the start-up warnings are shown too: the
// desktop's answers arrive on the adapter's thread, which must not wait on the notifier.
void show_later(ShellContext& cx, Warning warning) {
    (void)cx.platform.host.try_post_to_main([&cx, warning = std::move(warning)] {
        (void)cx.platform.notifier.notify(warning.title, warning.body);
    });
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

// What an answer round brings for one key that is followed: nothing while the key is
// pending, unfollowed or answered as before.
KeyNews take_news(KeyBindingWatch& watch, const std::string& text,
                  const std::vector<ShortcutBinding>& all) {
    if (watch.text.empty() || watch.text != text) return {};
    auto parsed = parsed_with_key(text);
    if (!parsed) return {};
    auto binding = find_binding(all, *parsed);
    if (!binding) return {};
    auto outcome = outcome_of(*binding);
    if (outcome == BindingOutcome::none) return {};
    std::string trigger = outcome == BindingOutcome::changed ? binding->trigger : std::string();
    if (outcome == watch.outcome && trigger == watch.trigger) return {};
    watch.outcome = outcome;
    watch.trigger = trigger;
    return KeyNews{outcome, std::move(trigger)};
}

// Follows a key's answers from now on, starting from what is already known of it.
void follow_key(ShellContext& cx, ShortcutAction action, std::string text,
                BindingOutcome outcome = BindingOutcome::none, std::string trigger = {}) {
    std::lock_guard<std::mutex> held(cx.records.binding_mutex);
    watch_of(cx.records.binding_watch, action) =
        KeyBindingWatch{std::move(text), outcome, std::move(trigger)};
}

// Waits on the caller's worker for the desktop's answer to one registration; a binding
// still pending at the deadline is returned as it is.
ShortcutBinding wait_for_answer(ShellContext& cx, const Shortcut& shortcut,
                                std::chrono::nanoseconds wait) {
    auto& records = cx.records;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> held(records.binding_mutex);
    while (true) {
        // The round is read before the bindings, so an answer between the two still wakes.
        const auto seen = records.binding_watch.rounds;
        held.unlock();
        auto binding = find_binding(cx.platform.hotkeys.bindings(), shortcut)
                           .value_or(ShortcutBinding{shortcut, BindingState::pending, {}, false});
        held.lock();
        if (binding.state != BindingState::pending) return binding;
        if (!records.binding_answered.wait_until(
                held, deadline, [&] { return records.binding_watch.rounds != seen; }))
            return binding;
    }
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

Status apply_keyboard(ShellContext& cx, ShortcutAction action, std::string_view text,
                      std::chrono::nanoseconds answer_wait) {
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
    auto restore_old = [&] {
        if (old && !shared_with_other(*old))
            (void)cx.platform.hotkeys.register_shortcut(*old, purpose);
        if (side_button_turned_off) (void)set_side_button(cx, *side_button_turned_off);
    };
    if (auto registered = cx.platform.hotkeys.register_shortcut(*parsed, purpose); !registered) {
        restore_old();
        if (registered.error().kind == RefusalKind::kept_by_desktop)
            return fail(std::string(text) +
                        " is kept by the desktop for its own use. Press a different combination.");
        return fail("Another app already uses " + std::string(text) +
                    ". Press a different combination.");
    }

    // A deciding desktop has only been asked: its dialog gives the answer.
    const bool deciding = cx.platform.hotkeys.decides_later();
    ShortcutBinding answer{*parsed, BindingState::bound, {}, false};
    if (deciding) {
        answer = wait_for_answer(cx, *parsed, answer_wait);
        if (answer.state == BindingState::refused) {
            cx.platform.hotkeys.unregister_shortcut(*parsed);
            restore_old();
            return fail("The desktop didn't let Vellumtide Talk use " + std::string(text) +
                        ". Your " + (talk ? "talk" : "pause") + " key is unchanged.");
        }
    }

    std::string new_text(text);
    cx.state.hotkeys.with([&](HotkeysSection& h) {
        (talk ? h.talk : h.pause) = new_text;
        forget_texts(h, current, new_text);
    });
    if (deciding) {
        // The caller tells the user of this answer; a later one (an answer that missed the
        // wait, a dialog the user came back to) is told like any other.
        auto outcome = outcome_of(answer);
        follow_key(cx, action, new_text, outcome,
                   outcome == BindingOutcome::changed ? answer.trigger : std::string());
        on_bindings_changed(cx);
    }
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
        choice.talk = h.talk_on_file.value_or(h.talk);
        choice.pause = h.pause;
        choice.toggle = cx.state.talk.with([](TalkTimingSection& t) { return t.toggle; });
    });
    auto path = settings_path(cx.platform.paths, hotkeys_file_name);
    if (!path) return;
    if (!replace_file(*path, hotkeys_json(choice), FolderFailure::ignore))
        std::cerr << "[hotkeys] could not save the talk key choice\n";
}

void register_hotkeys_at_startup(ShellContext& cx) {
    std::optional<Warning> fallback;
    auto [talk, pause] = cx.state.hotkeys.with([&](HotkeysSection& h) {
        if (side_button(h.talk) && !cx.platform.side_buttons.usable()) {
            fallback = side_button_fallback_warning(h.talk);
            h.talk_on_file = h.talk;
            h.talk = std::string(default_talk_shortcut);
        }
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
    for (auto warning : {fallback, layout_warning(talk, pause, talk_refused, pause_refused),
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

    if (cx.platform.hotkeys.decides_later()) {
        // Only the keys the desktop was asked for await its answer; it may already have
        // given it while they were registered.
        const bool talk_asked = !side_button(talk) && !talk_refused && !talk_broken;
        follow_key(cx, ShortcutAction::talk, talk_asked ? talk : std::string());
        follow_key(cx, ShortcutAction::pause, !pause_refused && !pause_broken ? pause : "");
        on_bindings_changed(cx);
    }
}

void on_bindings_changed(ShellContext& cx) {
    auto& hotkeys = cx.platform.hotkeys;
    if (!hotkeys.decides_later()) return;
    auto all = hotkeys.bindings();
    auto [talk, pause] = cx.state.hotkeys.with([](HotkeysSection& h) {
        return std::pair{h.talk, h.pause};
    });

    KeyNews talk_news, pause_news;
    {
        std::lock_guard<std::mutex> held(cx.records.binding_mutex);
        auto& watch = cx.records.binding_watch;
        talk_news = take_news(watch.talk, talk, all);
        pause_news = take_news(watch.pause, pause, all);
        ++watch.rounds;
    }
    cx.records.binding_answered.notify_all();

    if (talk_news.outcome == BindingOutcome::none && pause_news.outcome == BindingOutcome::none)
        return;
    cx.state.hotkeys.with([&](HotkeysSection& h) {
        for (const auto& [news, text] :
             {std::pair{&talk_news, &talk}, std::pair{&pause_news, &pause}}) {
            if (news->outcome == BindingOutcome::none) continue;
            auto listed = std::ranges::find(h.taken, *text);
            // A refused key is not in effect; a bound one (whatever its trigger) is again.
            if (news->outcome == BindingOutcome::refused) {
                if (listed == h.taken.end()) h.taken.push_back(*text);
            } else if (listed != h.taken.end()) {
                h.taken.erase(listed);
            }
        }
    });
    if (auto warning = answer_warning(talk, pause, talk_news, pause_news))
        show_later(cx, std::move(*warning));
}

KeyBindingReport key_binding_report(ShellContext& cx, std::string_view text) {
    auto& hotkeys = cx.platform.hotkeys;
    if (!hotkeys.decides_later()) return {};
    auto parsed = parsed_with_key(text);
    if (!parsed) return {};
    auto binding = find_binding(hotkeys.bindings(), *parsed);
    if (!binding) return {};
    switch (binding->state) {
        case BindingState::pending:
            return {std::nullopt, true};
        case BindingState::refused:
            return {};
        case BindingState::bound:
            break;
    }
    if (binding->trigger.empty()) return {};
    return {binding->trigger, false};
}

Status apply_shortcut(ShellContext& cx, ShortcutAction action, std::string_view text,
                      std::chrono::nanoseconds answer_wait) {
    std::lock_guard<std::mutex> one_change(cx.records.shortcut_apply);
    Status applied = ok();
    if (action == ShortcutAction::talk && side_button(text)) {
        if (!cx.platform.side_buttons.usable()) return fail(std::string(side_button_unusable_message));
        applied = apply_side_button(cx, text, *side_button(text));
    } else {
        applied = apply_keyboard(cx, action, text, answer_wait);
    }
    // The user picked a talk key for this desktop: the file names it from now on.
    if (applied && action == ShortcutAction::talk)
        cx.state.hotkeys.with([](HotkeysSection& h) { h.talk_on_file.reset(); });
    return applied;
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
