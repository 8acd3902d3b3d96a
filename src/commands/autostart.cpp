#include "commands/integrations.hpp"

namespace vt {

CommandOutcome get_autostart(ShellContext& shell) {
    auto enabled = shell.platform.autostart.is_enabled();
    if (!enabled) return fail("could not read start at sign-in");
    return *enabled;
}

CommandOutcome set_autostart(ShellContext& shell, bool enabled) {
    Autostart& autostart = shell.platform.autostart;
    auto changed = enabled ? autostart.enable() : autostart.disable();
    if (!changed) return fail("could not change start at sign-in");
    // What the desktop will actually do, which is not always what was asked for.
    return get_autostart(shell);
}

}  // namespace vt
