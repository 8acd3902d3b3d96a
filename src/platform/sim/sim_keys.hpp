// Sim: the keyboard and mouse of a scripted desktop. Tests press keys and side buttons and
// set what the layouts type; everything the core asks for is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/keys.hpp"

namespace vt::sim {

class SimGlobalHotkeys final : public GlobalHotkeys {
public:
    [[nodiscard]] ShortcutRegistration register_shortcut(const Shortcut& shortcut,
                                                         ShortcutPurpose purpose) override;
    void unregister_shortcut(const Shortcut& shortcut) override;
    void set_handler(std::function<void(const Shortcut&, KeyTransition)> handler) override;
    ShortcutReach reach() const override { return shortcut_reach; }

    bool decides_later() const override { return deciding; }
    std::vector<ShortcutBinding> bindings() const override;
    void set_bindings_handler(std::function<void()> handler) override;

    // Reports a press or release of a shortcut, registered or not, as the desktop would.
    void report(const Shortcut& shortcut, KeyTransition transition);
    std::vector<Shortcut> registered();
    int registrations() const { return registrations_; }
    // What each registration in force was asked for, in registration order.
    std::vector<ShortcutPurpose> purposes();

    // A deciding desktop's answers, as its dialog would give them. Each call changes the
    // bindings of the registered shortcuts it names (others are ignored) and then calls the
    // bindings handler once, on the caller's thread, as one answer round.
    struct Answer {
        Shortcut shortcut;
        BindingState state = BindingState::bound;
        std::string trigger;  // the desktop's words; empty for none
        bool changed = false;
    };
    void answer(const std::vector<Answer>& answers);
    void bind_as_asked(const Shortcut& shortcut, std::string trigger = {});
    void refuse(const Shortcut& shortcut);
    // The user picked another trigger in the desktop's dialog.
    void bind_other(const Shortcut& shortcut, std::string trigger);
    // The desktop's service went away: every binding is pending until it answers again.
    void lose_service();

    // Combinations another application holds, and combinations the desktop keeps for
    // itself: registering them fails.
    std::vector<Shortcut> held_elsewhere;
    std::vector<Shortcut> kept_by_desktop;
    ShortcutReach shortcut_reach = ShortcutReach::whole_desktop;
    // A desktop that answers registrations later (set before the first registration).
    bool deciding = false;

private:
    struct Entry {
        ShortcutPurpose purpose;
        ShortcutBinding binding;
    };
    void call_bindings_handler();

    mutable std::mutex mutex_;
    std::vector<Shortcut> registered_;
    std::vector<Entry> entries_;  // parallel to registered_
    int registrations_ = 0;
    std::function<void(const Shortcut&, KeyTransition)> handler_;
    std::function<void()> bindings_handler_;
};

class SimKeyStates final : public KeyStates {
public:
    bool is_down(std::uint32_t virtual_key) override;
    void set_down(std::uint32_t virtual_key, bool down);

private:
    std::mutex mutex_;
    std::set<std::uint32_t> down_;
};

// Layouts are numbered handles. Each maps (virtual key, Ctrl/Alt/Shift state) to what it
// types; a dead key types a negative count and stays pending until the next call.
class SimKeyboardLayouts final : public KeyboardLayouts {
public:
    struct Output {
        std::u16string text;
        bool dead = false;
    };
    struct Layout {
        // key: virtual key, value for a given (ctrl && alt, shift) pair
        std::map<std::pair<std::uint32_t, bool>, Output> ctrl_alt;
    };

    LayoutHandle foreground_layout() override;
    std::vector<LayoutHandle> installed_layouts() override;
    std::uint32_t scan_code(std::uint32_t virtual_key, LayoutHandle layout) override;
    int to_unicode(std::uint32_t virtual_key, std::uint32_t scan_code, const KeyboardState& state,
                   std::span<char16_t> out, LayoutHandle layout) override;

    LayoutHandle foreground = 1;
    std::vector<LayoutHandle> installed{1};
    std::map<LayoutHandle, Layout> layouts;
    // Every to_unicode call, and whether a dead key is left pending in a layout.
    std::vector<LayoutHandle> asked;
    std::set<LayoutHandle> pending_dead;
};

class SimForegroundWindow final : public ForegroundWindow {
public:
    std::uintptr_t current() override { return window; }
    std::uintptr_t window = 0;
};

// Side-button hooks run in the test's thread: `press` hands the input to the installed
// procedure and says whether it was swallowed.
class SimSideButtonHooks final : public SideButtonHooks {
public:
    std::uint64_t start(std::function<bool(const SideButtonInput&)> procedure) override;
    bool stop(std::uint64_t id) override;

    // nullopt when no hook is installed (the input reaches the foreground program).
    std::optional<bool> input(bool down, std::uint8_t button);
    bool running();

    // False for a desktop that gives side buttons only to the program in front.
    bool usable() const override { return hooks_usable; }

    bool refuse = false;  // the desktop refuses to install a hook
    bool hooks_usable = true;
    int starts = 0;

private:
    std::mutex mutex_;
    std::uint64_t id_ = 0;
    std::uint64_t next_id_ = 100;
    std::function<bool(const SideButtonInput&)> procedure_;
};

}  // namespace vt::sim
