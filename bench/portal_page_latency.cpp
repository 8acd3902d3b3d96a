// Portal shortcut to page: how long after the desktop portal emits Activated (and
// Deactivated) for the talk key the demo page's 'qx:ptt' listener runs, in the e2e build
// of the whole shell told it runs in a Wayland session, with a portal of the tests' own on
// its session bus, in a private network namespace. Each of N rounds emits Activated,
// waits for "start", waits as a person holds the key, emits Deactivated and waits for
// "stop". A sample is the time from the wall clock read just before the signal is sent to
// the page's own wall-clock reading first thing in its listener (the "at" of the logged
// event).
//   portal_page_latency [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_session.hpp"
#include "page_event_time.hpp"
#include "support/test_portal.hpp"

namespace {

using namespace vt::e2e;
using nlohmann::json;

constexpr auto hold_time = std::chrono::milliseconds(300);

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999);
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

int fail_with(const std::string& message, E2eSession* session = nullptr) {
    return vt::bench::fail_with("portal_page_latency", message, session);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: portal_page_latency [ROUNDS]\n");
        return 2;
    }
    if (auto isolated = isolate_network(); !isolated) return fail_with(isolated.error());
    E2eSession session;
    if (!session.error().empty()) return fail_with(session.error());
    if (auto started = session.start_server(); !started) return fail_with(started.error());
    vt::testing::TestPortal portal(session.bus_address(), {});
    if (!portal.error().empty()) return fail_with(portal.error());
    session.add_environment("XDG_SESSION_TYPE=wayland");
    auto& shell = session.start_shell();
    if (!shell.started()) return fail_with(shell.error());
    if (!session.wait_for_main_load())
        return fail_with("the main window never loaded the web application", &session);
    bool bound = eventually(
        [&] {
            auto open = portal.open_sessions();
            return open.size() == 1 && open[0]->bound.size() == 2;
        },
        step_limit);
    if (!bound) return fail_with("the shell never bound its talk key", &session);
    std::string handle = portal.open_sessions().at(0)->handle;
    // Let the page finish its start-up calls before measuring.
    eventually([] { return false; }, std::chrono::seconds(2));

    std::vector<double> press_ms, release_ms;
    std::uint64_t stamp = 0;
    std::printf("round   press ms   release ms\n");
    for (int round = 1; round <= rounds; ++round) {
        auto from = session.log_end();
        double pressed = vt::bench::wall_ms();
        if (!portal.activate(handle, "talk", ++stamp)) return fail_with("Activated not sent");
        auto started = vt::bench::page_event_time(session, from, "qx:ptt", "start");
        if (!started) return fail_with("the page never got \"start\"", &session);
        eventually([] { return false; }, hold_time);
        double released = vt::bench::wall_ms();
        if (!portal.deactivate(handle, "talk", ++stamp)) return fail_with("Deactivated not sent");
        auto stopped = vt::bench::page_event_time(session, from, "qx:ptt", "stop");
        if (!stopped) return fail_with("the page never got \"stop\"", &session);
        press_ms.push_back(*started - pressed);
        release_ms.push_back(*stopped - released);
        std::printf("%5d   %8.2f   %10.2f\n", round, press_ms.back(), release_ms.back());
        std::fflush(stdout);
        // The page reports "idle" after each stop; let that settle so rounds do not overlap.
        eventually([] { return false; }, std::chrono::milliseconds(150));
    }

    std::vector<double> all = press_ms;
    all.insert(all.end(), release_ms.begin(), release_ms.end());
    std::printf("\nover %d rounds        p50      p99   (ms)\n", rounds);
    for (const auto& [name, values] :
         {std::pair{"Activated -> start", press_ms}, std::pair{"Deactivated -> stop", release_ms},
          std::pair{"both", all}})
        std::printf("%-20s %8.2f %8.2f\n", name, percentile(values, 0.5), percentile(values, 0.99));
    return 0;
}
