// Start-up of the whole shell against the smallest WebKitGTK program, side by side in one
// run: N rounds, each starting the e2e build of vellumtide-talk and minimal_webkit in turn
// against the demo server, in a private network namespace with an X server of its own.
// For each start it measures the time from spawn to the page's first "load" report on the
// server, and the peak memory of the whole process tree (the UI process plus WebKit's web
// and network processes: PSS from /proc/PID/smaps_rollup, summed over the tree, sampled
// until a few seconds after the load).
//   startup_compare [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_processes.hpp"
#include "e2e_session.hpp"

namespace {

using namespace vt::e2e;
using vt::bench::process_tree;
using SteadyClock = std::chrono::steady_clock;

// Proportional set size in KiB; 0 when the process is gone.
long pss_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.starts_with("Pss:")) return std::strtol(line.c_str() + 4, nullptr, 10);
    return 0;
}

long tree_pss_kib(pid_t root) {
    long total = 0;
    for (pid_t pid : process_tree(root)) total += pss_kib(pid);
    return total;
}

struct Start {
    double load_ms = 0;
    long peak_kib = 0;
};

constexpr auto settle = std::chrono::seconds(3);

std::optional<Start> measure(E2eSession& session, bool shell) {
    auto from = session.log_end();
    auto spawned = SteadyClock::now();
    auto process = shell ? session.launch({})
                         : session.launch_program(VT_MINIMAL_WEBKIT, {app_url, VT_E2E_CERTIFICATE},
                                                  "minimal.log");
    if (!process->started()) return std::nullopt;
    Start start;
    std::optional<SteadyClock::time_point> loaded;
    // Sampling and log polling share one loop; the server does not timestamp reports, so
    // the load time is when the report is first seen (at most one period late).
    bool ok = eventually(
        [&] {
            start.peak_kib = std::max(start.peak_kib, tree_pss_kib(process->pid()));
            if (!loaded) {
                session.log_end();  // reads what the server has logged since
                for (const auto& entry : session.entries()) {
                    if (entry.value("index", std::uint64_t{0}) >= from &&
                        entry.value("kind", "") == "load") {
                        loaded = SteadyClock::now();
                        start.load_ms =
                            std::chrono::duration<double, std::milli>(*loaded - spawned).count();
                        break;
                    }
                }
            }
            return loaded && SteadyClock::now() - *loaded >= settle;
        },
        start_limit, std::chrono::milliseconds(50));
    process->stop();
    if (!ok) return std::nullopt;
    return start;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: startup_compare [ROUNDS]\n");
        return 2;
    }
    if (auto isolated = isolate_network(); !isolated) {
        std::fprintf(stderr, "startup_compare: %s\n", isolated.error().c_str());
        return 1;
    }
    E2eSession session;
    if (!session.error().empty()) {
        std::fprintf(stderr, "startup_compare: %s\n", session.error().c_str());
        return 1;
    }
    if (auto started = session.start_server(); !started) {
        std::fprintf(stderr, "startup_compare: %s\n", started.error().c_str());
        return 1;
    }

    std::vector<double> shell_ms, minimal_ms, shell_mib, minimal_mib;
    std::printf("round  program          load ms   peak PSS MiB\n");
    for (int round = 1; round <= rounds; ++round) {
        // Alternate which goes first, so neither always meets the warmer caches.
        for (bool shell :
             round % 2 == 1 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
            auto start = measure(session, shell);
            if (!start) {
                std::fprintf(stderr, "startup_compare: %s never loaded the page\n%s",
                             shell ? "vellumtide-talk" : "minimal_webkit",
                             session.output_tail().c_str());
                return 1;
            }
            double mib = static_cast<double>(start->peak_kib) / 1024.0;
            (shell ? shell_ms : minimal_ms).push_back(start->load_ms);
            (shell ? shell_mib : minimal_mib).push_back(mib);
            std::printf("%5d  %-15s %8.0f   %12.1f\n", round,
                        shell ? "vellumtide-talk" : "minimal_webkit", start->load_ms, mib);
            std::fflush(stdout);
        }
    }
    double t_shell = median(shell_ms), t_minimal = median(minimal_ms);
    double m_shell = median(shell_mib), m_minimal = median(minimal_mib);
    std::printf("\nmedian over %d rounds      load ms   peak PSS MiB\n", rounds);
    std::printf("vellumtide-talk          %8.0f   %12.1f\n", t_shell, m_shell);
    std::printf("minimal_webkit           %8.0f   %12.1f\n", t_minimal, m_minimal);
    std::printf("shell / minimal          %8.2f   %12.2f   (goal: within 1.10)\n",
                t_shell / t_minimal, m_shell / m_minimal);
    return 0;
}
