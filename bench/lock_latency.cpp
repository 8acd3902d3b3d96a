// Lock to page: how long after logind says the session locked the demo page's 'qx:session'
// listener runs, in the e2e build of the whole shell under an X server of its own, in a
// private network namespace, with a logind played on a private system bus. Each of N
// rounds sends Lock, waits for the page's "lock", then Unlock (which the page never hears
// of, but which lets the next Lock count as a new lock). A sample is the time from the
// bench's wall clock read just before the signal is sent to the page's own wall-clock
// reading first thing in its listener (the "at" of the logged event).
//   lock_latency [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_session.hpp"
#include "page_event_time.hpp"
#include "support/fake_session_services.hpp"

namespace {

using namespace vt::e2e;
using nlohmann::json;

int fail_with(const std::string& message, E2eSession* session = nullptr) {
    return vt::bench::fail_with("lock_latency", message, session);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: lock_latency [ROUNDS]\n");
        return 2;
    }
    if (auto isolated = isolate_network(); !isolated) return fail_with(isolated.error());
    E2eSession session;
    if (!session.error().empty()) return fail_with(session.error());
    if (auto started = session.start_server(); !started) return fail_with(started.error());
    if (auto bus = session.start_system_bus(vt::testing::fake_session_id); !bus)
        return fail_with(bus.error());
    vt::testing::FakeLogind logind(session.system_bus_address());
    if (!logind.error().empty()) return fail_with(logind.error());
    auto& shell = session.start_shell();
    if (!shell.started()) return fail_with(shell.error());
    if (!session.wait_for_main_load())
        return fail_with("the main window never loaded the web application", &session);
    if (!eventually([&] { return logind.inhibitors() == 1; }, start_limit))
        return fail_with("the shell's session watch never started", &session);
    // Let the page finish its start-up calls before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::vector<double> samples;
    std::printf("round   lock ms\n");
    for (int round = 1; round <= rounds; ++round) {
        auto from = session.log_end();
        double sent = vt::bench::wall_ms();
        logind.lock();
        auto reached = vt::bench::page_event_time(session, from, "qx:session", "lock");
        if (!reached) return fail_with("the page never got \"lock\"", &session);
        samples.push_back(*reached - sent);
        std::printf("%5d   %7.2f\n", round, samples.back());
        std::fflush(stdout);
        logind.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    std::sort(samples.begin(), samples.end());
    auto n = samples.size();
    double median = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    std::printf("\nover %d rounds: median %.2f ms, max %.2f ms\n", rounds, median, samples.back());
    std::printf("goal: median under 50 ms\n");
    return 0;
}
