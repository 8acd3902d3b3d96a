/*
 * Simulates the desktop's keyboard and mouse services for tests. SimGlobalHotkeys keeps registered
 * shortcuts and one entry per registration under a mutex; test calls such as answer, refuse and
 * lose_service rewrite the entries and then run the bindings handler outside the lock.
 * SimKeyStates is a set of keys held down. SimKeyboardLayouts derives scan codes by adding 0x100
 * to the virtual key and translates only Ctrl+Alt combinations from per-layout tables.
 * SimSideButtonHooks holds at most one procedure under an id, and input() forwards to it.
 */
#include "platform/sim/sim_keys.hpp"

#include <algorithm>

namespace vt::sim {

ShortcutRegistration SimGlobalHotkeys::register_shortcut(const Shortcut& shortcut,
                                                         ShortcutPurpose purpose) {
    std::lock_guard lock(mutex_);
    // Checked first, so a shortcut in both lists is refused as kept_by_desktop; registering the
    // same shortcut twice is refused as taken.
    if (std::ranges::find(kept_by_desktop, shortcut) != kept_by_desktop.end())
        return std::unexpected(
            ShortcutRefusal{RefusalKind::kept_by_desktop, "the desktop keeps the combination"});
    if (std::ranges::find(held_elsewhere, shortcut) != held_elsewhere.end() ||
        std::ranges::find(registered_, shortcut) != registered_.end())
        return std::unexpected(ShortcutRefusal{RefusalKind::taken, "the combination is taken"});
    // registered_ and entries_ grow together, keeping them in the same order; registrations_
    // counts every success and unregister_shortcut never lowers it.
    registered_.push_back(shortcut);
    // A desktop that binds at once has bound exactly what was asked; a deciding one has only
    // been asked.
    ShortcutBinding binding{
        shortcut, deciding ? BindingState::pending : BindingState::bound, {}, false};
    entries_.push_back(Entry{purpose, std::move(binding)});
    ++registrations_;
    return {};
}

void SimGlobalHotkeys::unregister_shortcut(const Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    // Removes every equal entry from both lists; an unknown shortcut changes nothing.
    std::erase(registered_, shortcut);
    std::erase_if(entries_, [&](const Entry& e) { return e.binding.shortcut == shortcut; });
}

std::vector<ShortcutBinding> SimGlobalHotkeys::bindings() const {
    std::lock_guard lock(mutex_);
    // A desktop that binds at once reports no bindings at all, although its entries are still kept
    // for purposes().
    if (!deciding) return {};
    std::vector<ShortcutBinding> all;
    for (const auto& entry : entries_) all.push_back(entry.binding);
    return all;
}

void SimGlobalHotkeys::set_bindings_handler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    bindings_handler_ = std::move(handler);
}

std::vector<ShortcutPurpose> SimGlobalHotkeys::purposes() {
    std::lock_guard lock(mutex_);
    std::vector<ShortcutPurpose> all;
    for (const auto& entry : entries_) all.push_back(entry.purpose);
    return all;
}

void SimGlobalHotkeys::call_bindings_handler() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock so a concurrent set_bindings_handler cannot swap the function out
        // during the call.
        handler = bindings_handler_;
    }
    // Outside the lock: the handler reads bindings() back.
    if (handler) handler();
}

void SimGlobalHotkeys::answer(const std::vector<Answer>& answers) {
    {
        std::lock_guard lock(mutex_);
        // Each answer updates every entry with that shortcut; an answer naming an unregistered
        // shortcut changes nothing, but the handler is still called once below.
        for (const auto& a : answers) {
            for (auto& entry : entries_) {
                if (entry.binding.shortcut != a.shortcut) continue;
                entry.binding.state = a.state;
                entry.binding.trigger = a.trigger;
                entry.binding.changed = a.changed;
            }
        }
    }
    call_bindings_handler();
}

void SimGlobalHotkeys::bind_as_asked(const Shortcut& shortcut, std::string trigger) {
    // Differs from bind_other only in the changed flag being false.
    answer({{shortcut, BindingState::bound, std::move(trigger), false}});
}

void SimGlobalHotkeys::refuse(const Shortcut& shortcut) {
    answer({{shortcut, BindingState::refused, {}, false}});
}

void SimGlobalHotkeys::bind_other(const Shortcut& shortcut, std::string trigger) {
    answer({{shortcut, BindingState::bound, std::move(trigger), true}});
}

void SimGlobalHotkeys::lose_service() {
    {
        std::lock_guard lock(mutex_);
        // Trigger and changed are reset too, not just the state.
        for (auto& entry : entries_)
            entry.binding =
                ShortcutBinding{entry.binding.shortcut, BindingState::pending, {}, false};
    }
    call_bindings_handler();
}

void SimGlobalHotkeys::set_handler(std::function<void(const Shortcut&, KeyTransition)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void SimGlobalHotkeys::report(const Shortcut& shortcut, KeyTransition transition) {
    std::function<void(const Shortcut&, KeyTransition)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    // Called even for a shortcut that was never registered; with no handler set the report is
    // dropped.
    if (handler) handler(shortcut, transition);
}

std::vector<Shortcut> SimGlobalHotkeys::registered() {
    std::lock_guard lock(mutex_);
    return registered_;
}

bool SimKeyStates::is_down(std::uint32_t virtual_key) {
    std::lock_guard lock(mutex_);
    return down_.contains(virtual_key);
}

void SimKeyStates::set_down(std::uint32_t virtual_key, bool down) {
    std::lock_guard lock(mutex_);
    if (down)
        down_.insert(virtual_key);
    else
        down_.erase(virtual_key);
}

LayoutHandle SimKeyboardLayouts::foreground_layout() {
    return foreground;
}

std::vector<LayoutHandle> SimKeyboardLayouts::installed_layouts() {
    return installed;
}

std::uint32_t SimKeyboardLayouts::scan_code(std::uint32_t virtual_key, LayoutHandle) {
    // For example, virtual key 0x41 gives scan code 0x141 in every layout.
    return virtual_key + 0x100;
}

int SimKeyboardLayouts::to_unicode(std::uint32_t virtual_key, std::uint32_t scan_code,
                                   const KeyboardState& state, std::span<char16_t> out,
                                   LayoutHandle layout) {
    asked.push_back(layout);
    // A scan code not made by scan_code() translates to nothing.
    if (scan_code != virtual_key + 0x100) return 0;
    auto found = layouts.find(layout);
    if (found == layouts.end()) return 0;
    // The high bit 0x80 of a state byte means the key is down; both Control and Menu must be down,
    // otherwise nothing is typed.
    bool ctrl_alt = (state[vk::control] & 0x80) != 0 && (state[vk::menu] & 0x80) != 0;
    if (!ctrl_alt) return 0;
    bool shift = (state[vk::shift] & 0x80) != 0;
    // Ctrl+Alt+Shift with virtual key 0x45 looks up {0x45, true}.
    auto output = found->second.ctrl_alt.find({virtual_key, shift});
    if (output == found->second.ctrl_alt.end()) return 0;
    if (output->second.dead) {
        // A second call with the dead key pending combines it away, as a real layout does.
        if (pending_dead.erase(layout) != 0) return 0;
        // Only dead-key outputs touch pending_dead, so repeated dead presses in one layout return
        // -1, 0, -1 in turn.
        pending_dead.insert(layout);
        return -1;
    }
    // Copies at most out.size() units but returns the full length: text of 3 units into a 2-unit
    // buffer copies 2 and returns 3.
    std::size_t count = std::min(out.size(), output->second.text.size());
    std::copy_n(output->second.text.begin(), count, out.begin());
    return static_cast<int>(output->second.text.size());
}

std::uint64_t SimSideButtonHooks::start(std::function<bool(const SideButtonInput&)> procedure) {
    std::lock_guard lock(mutex_);
    ++starts;
    // A refused start still counts in starts and returns 0, leaving any hook already installed in
    // place.
    if (refuse) return 0;
    // A successful start replaces the previous procedure and id; ids run 100, 101 and so on.
    id_ = next_id_++;
    procedure_ = std::move(procedure);
    return id_;
}

bool SimSideButtonHooks::stop(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // 0 never matches a running hook, and the id of a hook replaced by a later start is refused.
    if (id == 0 || id != id_) return false;
    id_ = 0;
    procedure_ = nullptr;
    return true;
}

std::optional<bool> SimSideButtonHooks::input(bool down, std::uint8_t button) {
    std::function<bool(const SideButtonInput&)> procedure;
    {
        std::lock_guard lock(mutex_);
        procedure = procedure_;
    }
    // Called unlocked so the procedure may call stop() or start() itself.
    if (!procedure) return std::nullopt;
    return procedure(SideButtonInput{down, button});
}

bool SimSideButtonHooks::running() {
    std::lock_guard lock(mutex_);
    return id_ != 0;
}

}  // namespace vt::sim
