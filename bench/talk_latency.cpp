// Talk key to page: how long after a press (and a release) of the talk key the demo page's
// 'qx:ptt' listener runs, in the e2e build of the whole shell under an X server of its own,
// in a private network namespace. Each of N rounds presses Ctrl+Alt+Space through XTEST,
// waits for "start", releases it and waits for "stop". A sample is the time from just
// before the XTEST call that completes the press (Space down) or begins the release
// (Space up), on the wall clock, to the page's own wall-clock reading first thing in its
// listener (the "at" of the logged event).
//   talk_latency [ROUNDS]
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

namespace {

using namespace vt::e2e;
using nlohmann::json;

constexpr auto hold_time = std::chrono::milliseconds(300);

struct Summary {
    double median = 0;
    double p90 = 0;
    double max = 0;
};

Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double quantile) {
        // Nearest rank.
        auto rank = static_cast<std::size_t>(quantile * static_cast<double>(values.size()) + 0.999);
        return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
    };
    auto n = values.size();
    double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {median, at(0.9), values.back()};
}

int fail_with(const std::string& message, E2eSession* session = nullptr) {
    return vt::bench::fail_with("talk_latency", message, session);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: talk_latency [ROUNDS]\n");
        return 2;
    }
    if (auto isolated = isolate_network(); !isolated) return fail_with(isolated.error());
    E2eSession session;
    if (!session.error().empty()) return fail_with(session.error());
    if (auto started = session.start_server(); !started) return fail_with(started.error());
    auto& shell = session.start_shell();
    if (!shell.started()) return fail_with(shell.error());
    auto loaded = session.wait_for_main_load();
    if (!loaded) return fail_with("the main window never loaded the web application", &session);
    // Let the page finish its start-up calls before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    XDisplay& x = session.x();
    std::vector<double> press_ms, release_ms;
    std::printf("round   press ms   release ms\n");
    for (int round = 1; round <= rounds; ++round) {
        auto from = session.log_end();
        if (!x.key_down("Control_L") || !x.key_down("Alt_L"))
            return fail_with("XTEST refused a key");
        double pressed = vt::bench::wall_ms();
        x.key_down("space");
        auto started = vt::bench::page_event_time(session, from, "qx:ptt", "start");
        if (!started) return fail_with("the page never got \"start\"", &session);
        // Held as a short message is: the page's "recording" report and the tray's redraw
        // it causes are over before the release, as they are for a person.
        std::this_thread::sleep_for(hold_time);
        double released = vt::bench::wall_ms();
        x.key_up("space");
        auto stopped = vt::bench::page_event_time(session, from, "qx:ptt", "stop");
        x.key_up("Alt_L");
        x.key_up("Control_L");
        if (!stopped) return fail_with("the page never got \"stop\"", &session);
        press_ms.push_back(*started - pressed);
        release_ms.push_back(*stopped - released);
        std::printf("%5d   %8.2f   %10.2f\n", round, press_ms.back(), release_ms.back());
        std::fflush(stdout);
        // The page reports "idle" after each stop; let that settle so rounds do not overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }

    std::vector<double> all = press_ms;
    all.insert(all.end(), release_ms.begin(), release_ms.end());
    std::printf("\nover %d rounds      median      p90      max   (ms)\n", rounds);
    for (const auto& [name, values] :
         {std::pair{"press -> start", press_ms}, std::pair{"release -> stop", release_ms},
          std::pair{"both", all}}) {
        auto summary = summarise(values);
        std::printf("%-16s  %8.2f %8.2f %8.2f\n", name, summary.median, summary.p90, summary.max);
    }
    std::printf("goal: median under 5 ms\n");
    return 0;
}
