// Every page command passes admission (page origin, window) and argument decoding on the
// main thread before its body runs; that overhead should stay under 5 microseconds a call.

#include <benchmark/benchmark.h>

#include <string>

#include "app/web_urls.hpp"
#include "commands/dispatcher.hpp"
#include "commands/integrations.hpp"
#include "config/settings.hpp"
#include "core/url.hpp"
#include "platform/sim/sim_platform.hpp"

namespace {

struct Bench {
    vt::sim::SimPlatform sim;
    vt::WorkerPool pool{1};
    vt::ShellContext shell{sim.platform(), {}, {}, pool, false, {}};
    vt::Dispatcher dispatcher{shell};
    vt::Caller caller{vt::WindowLabel::main,
                      std::string(vt::config::web_origin) + "/app/c/0b5e6f0a?tab=1#top"};

    Bench() {
        (void)vt::register_integration_commands(dispatcher);
        (void)dispatcher.add("duck_audio", [](vt::CommandCall& call) -> vt::CommandOutcome {
            benchmark::DoNotOptimize(call.args.boolean("on"));
            return nullptr;
        });
    }
};

void run(benchmark::State& state, std::string_view name, std::string_view args) {
    Bench bench;
    std::size_t settled = 0;
    const vt::Reply reply = [&settled](vt::CommandOutcome outcome) {
        if (outcome) ++settled;
    };
    for (auto _ : state) {
        bench.dispatcher.dispatch(name, args, bench.caller, reply);
    }
    if (settled != static_cast<std::size_t>(state.iterations())) {
        state.SkipWithError("a call was refused");
    }
}

// A body that does nothing: what is measured is the dispatcher alone.
void dispatch_trivial_body(benchmark::State& state) {
    run(state, "duck_audio", R"({"on":true})");
}

// A whole command: the sim's registration read back after the change.
void dispatch_set_autostart(benchmark::State& state) {
    run(state, "set_autostart", R"({"enabled":true})");
}

// The share of admission spent on the page URL.
void page_url_check(benchmark::State& state) {
    const std::string url = std::string(vt::config::web_origin) + "/app/c/0b5e6f0a?tab=1#top";
    for (auto _ : state) {
        auto parsed = vt::parse_url(url);
        benchmark::DoNotOptimize(parsed && vt::is_web_origin(*parsed));
    }
}

BENCHMARK(dispatch_trivial_body)->Unit(benchmark::kMicrosecond);
BENCHMARK(dispatch_set_autostart)->Unit(benchmark::kMicrosecond);
BENCHMARK(page_url_check)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
