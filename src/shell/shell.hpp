// Shell: assembly. Builds the shared context over a set of ports, wires the window-event
// policy and the exit actions, and runs the start-up sequence once the event loop is up.
// The adapter set owns the event loop and the single-instance hand-over.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "shell/startup.hpp"
#include "state/shell_context.hpp"

namespace vt {

class Shell {
public:
    Shell(Platform platform, std::span<const std::string_view> args, WorkerPool& tasks);

    // Runs the start-up sequence; an error means the process must end with a failure.
    [[nodiscard]] Status start();
    // A second launch handed over to this instance.
    void second_launch();
    // The tray's Quit, also taken by the desktop's requests to end (log-out, a signal).
    void quit();

    ShellContext& context() { return cx_; }
    // The page's commands enter here (from the bridge, on the main thread).
    Dispatcher& dispatcher() { return dispatcher_; }
    StartupSequence& startup() { return startup_; }

private:
    ShellContext cx_;
    Dispatcher dispatcher_;
    StartupSequence startup_;
};

}  // namespace vt
