// The heads page sends its shapes on every layout change and every time the overlay moves;
// turning 24 shapes into a region should stay well under 50 microseconds. Measured twice:
// the shape arithmetic alone, and the whole command from the page's JSON text through the
// dispatcher to the (simulated) desktop's region call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/web_urls.hpp"
#include "commands/dispatcher.hpp"
#include "commands/heads_commands.hpp"
#include "config/settings.hpp"
#include "core/worker_pool.hpp"
#include "heads/heads_region.hpp"
#include "heads/heads_window.hpp"
#include "platform/sim/sim_platform.hpp"

namespace {

std::vector<vt::Shape> heads_row(int count) {
    std::vector<vt::Shape> shapes;
    for (int i = 0; i < count; ++i) {
        // Round heads and, every third, a rounded label beside one.
        const double x = 10.0 + 52.0 * i;
        shapes.push_back(i % 3 == 2 ? vt::Shape{x, 60.5, 120, 24, 6}
                                    : vt::Shape{x, 10.25, 44, 44, 22});
    }
    return shapes;
}

void shape_arithmetic(benchmark::State& state) {
    const auto shapes = heads_row(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto parts = vt::heads_region_parts(shapes, 1920, 1040, 1.25);
        benchmark::DoNotOptimize(parts);
    }
}
BENCHMARK(shape_arithmetic)->Arg(1)->Arg(24)->Unit(benchmark::kMicrosecond);

// The bridge's parse happens elsewhere; kept out of line so the measured loop is the same
// code the shell runs.
[[gnu::noinline]] nlohmann::json parsed_arguments(const std::string& args) {
    return nlohmann::json::parse(args);
}

void whole_command(benchmark::State& state) {
    vt::sim::SimPlatform sim;
    vt::WorkerPool pool(1);
    vt::ShellContext cx{sim.platform(), {}, {}, pool, false, {}};
    vt::Dispatcher dispatcher(cx);
    vt::must_succeed(vt::register_heads_commands(dispatcher), "registering the heads commands");
    vt::must_succeed(vt::create_heads_window(cx), "creating the overlay");

    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : heads_row(static_cast<int>(state.range(0))))
        list.push_back({{"x", s.x}, {"y", s.y}, {"w", s.w}, {"h", s.h}, {"r", s.r}});
    const std::string args = nlohmann::json{{"shapes", list}}.dump();
    const vt::Caller caller{vt::WindowLabel::heads,
                            std::string(vt::config::web_origin) + "/app/heads"};
    bool applied = false;
    const vt::Reply reply = [&](const vt::CommandOutcome& outcome) {
        applied = outcome.has_value();
    };
    // 0: from the page's JSON text; 1: from arguments the bridge has already parsed.
    const bool parsed = state.range(1) == 1;
    const nlohmann::json object = parsed_arguments(args);
    for (auto _ : state) {
        if (parsed) {
            dispatcher.dispatch_parsed("heads_region", object, caller, reply);
        } else {
            dispatcher.dispatch("heads_region", args, caller, reply);
        }
        benchmark::DoNotOptimize(applied);
    }
    if (!applied) state.SkipWithError("heads_region failed");
}
BENCHMARK(whole_command)
    ->ArgNames({"shapes", "parsed"})
    ->Args({24, 0})
    ->Args({24, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
