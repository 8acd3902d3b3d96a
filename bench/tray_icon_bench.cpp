// The icon is redrawn without caching on every tray refresh, up to four times a second
// during a going-live countdown; one drawing should stay well under 100 microseconds.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "tray/tray_icon.hpp"

namespace {

void draw_icon(benchmark::State& state) {
    const auto status = static_cast<vt::DisplayedStatus>(state.range(0));
    const auto unread = static_cast<uint32_t>(state.range(1));
    for (auto _ : state) {
        auto image = vt::draw_tray_icon(status, unread);
        benchmark::DoNotOptimize(image);
    }
}

BENCHMARK(draw_icon)
    ->ArgNames({"status", "unread"})
    ->Args({0, 0})   // checking
    ->Args({1, 0})   // live
    ->Args({2, 0})   // paused by you
    ->Args({4, 0})   // offline
    ->Args({5, 0})   // recording
    ->Args({6, 0})   // going live
    ->Args({1, 7})   // live, one-digit badge
    ->Args({5, 10})  // recording, "9+" badge
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
