// What the overlay's visibility tick asks the X desktop four times a second (is the overlay
// still there and shown, which window is in front and is it full screen, which monitor and
// work area, where the window is, the front window's class), on an Xvfb of its own, without
// and with a window manager: time per tick and how often the adapters wait for the server.
// The idle shell's budget is 0.5 % of one core, 12.5 ms per second, so a tick should stay
// well under a millisecond and make few round trips. Run: heads_desktop_tick
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/linux/x11_foreground_window.hpp"
#include "platform/linux/x11_heads_desktop.hpp"
#include "support/xvfb_server.hpp"
// Last: Xlib's macros would rewrite names in the headers above.
#include "integration/heads/x_windows.hpp"
#include "support/window_manager.hpp"

namespace {

void visibility_tick(benchmark::State& state) {
    const bool managed = state.range(0) != 0;
    vt::testing::XvfbServer server("1920x1080x24");
    if (!server.error().empty()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    vt::testing::XWindows x(server.display());
    std::unique_ptr<vt::testing::WindowManager> manager;
    if (managed) {
        manager = std::make_unique<vt::testing::WindowManager>(server.display());
        if (!manager->error().empty()) {
            state.SkipWithError(manager->error().c_str());
            return;
        }
    }
    vt::X11HeadsDesktop desktop(server.display());
    vt::X11ForegroundWindow foreground(server.display());
    Window overlay = x.make({100, 100, 400, 300});
    Window user = x.make({600, 100, 400, 300},
                         vt::testing::XWindows::Options().klass(std::string("app\0App", 7)));
    vt::testing::eventually([&] {
        (void)desktop.set_foreground_window(user);
        return foreground.current() == user;
    });

    std::uint64_t trips_before = desktop.round_trips();
    for (auto _ : state) {
        bool alive = desktop.is_window(overlay);
        std::uintptr_t front = foreground.current();
        auto quns = desktop.user_notification_state();
        auto name = desktop.class_name(front);
        auto rect = desktop.window_rect(front);
        auto monitor = desktop.monitor_of(user);
        auto placed = desktop.window_rect(overlay);
        bool minimised = desktop.is_minimized(user);
        bool shown = desktop.is_visible(user);
        benchmark::DoNotOptimize(alive);
        benchmark::DoNotOptimize(quns);
        benchmark::DoNotOptimize(name);
        benchmark::DoNotOptimize(rect);
        benchmark::DoNotOptimize(monitor);
        benchmark::DoNotOptimize(placed);
        benchmark::DoNotOptimize(minimised);
        benchmark::DoNotOptimize(shown);
    }
    state.counters["heads round trips/tick"] =
        benchmark::Counter(static_cast<double>(desktop.round_trips() - trips_before) /
                           static_cast<double>(state.iterations()));
}

BENCHMARK(visibility_tick)
    ->ArgName("window_manager")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
