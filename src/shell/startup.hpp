// Shell: the fixed start-up sequence. Its seventeen steps run once, in number order, on
// the main thread before any page message is handled; each step calls the module that
// owns it. Steps of modules not built yet are simply absent. A step that returns an error
// ends start-up.
#pragma once

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "state/shell_context.hpp"

namespace vt {

enum class StartupStep : int {
    ducking_watchdog = 1,
    look_up_state = 2,
    main_window = 3,
    publish_hook_handle = 4,
    side_button_thread = 5,
    publish_heads_handle = 6,
    heads_setup = 7,
    heads_visibility = 8,
    tray_icon = 9,
    release_ring = 10,
    install_records = 11,
    hotkeys = 12,
    session_watch = 13,
    talk_watchdog = 14,
    offline_probe = 15,
    update_check = 16,
    final_tray_refresh = 17,
};

inline constexpr int startup_step_count = 17;

class StartupSequence {
public:
    using Step = std::function<Status(ShellContext&)>;

    // Puts a step at its fixed place, replacing what was there.
    void set(StartupStep step, Step run);
    bool has(StartupStep step) const;
    // The step at that place; empty when absent.
    const Step& get(StartupStep step) const;

    // Runs the present steps in number order; stops at the first error and returns it.
    // `ran` (when given) receives the number of every step that ran.
    [[nodiscard]] Status run(ShellContext& cx, std::vector<int>* ran = nullptr) const;

private:
    std::array<Step, startup_step_count> steps_{};
};

// The talk watchdog thread's body: sleeps, then ends a talk held too long, for as long as
// keep_running says (in the shell: forever).
void run_talk_watchdog(
    ShellContext& cx, const std::function<bool()>& keep_running = [] { return true; });

// The steps the shell has today, each wired to its module.
StartupSequence standard_startup();

}  // namespace vt
