// The whole shell at rest: the e2e build of vellumtide-talk against the demo server, in a
// private network namespace with an X server and a window manager of its own, the main
// page and the chat heads page loaded and the overlay shown (another window in front), so
// that every periodic thread runs: the talk watchdog, the ducking watchdog, the offline
// probe, the update cycle, the chat heads visibility tick. After a settling time it reads
// the CPU time and the context switches of the shell's own process (all its threads) over
// the measured seconds; WebKit's web and network processes are reported beside it.
//   idle_cpu [SECONDS]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_processes.hpp"
#include "e2e_session.hpp"

namespace {

using namespace vt::e2e;
using vt::bench::process_tree;
using vt::bench::stat_fields;

// User plus system CPU time in clock ticks; 0 when the process is gone.
long long cpu_ticks(pid_t pid) {
    auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    if (fields.size() < 13) return 0;
    return std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
}

// Voluntary plus involuntary context switches of every thread: each is a wake-up of a
// thread that had gone to sleep or was put aside.
long long context_switches(pid_t pid) {
    long long total = 0;
    std::error_code error;
    auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::atoll(line.c_str() + line.find(':') + 1);
    }
    return total;
}

struct Sample {
    long long shell_ticks = 0;
    long long others_ticks = 0;
    long long shell_switches = 0;
    int threads = 0;
};

Sample sample(pid_t shell) {
    Sample s;
    s.shell_ticks = cpu_ticks(shell);
    s.shell_switches = context_switches(shell);
    std::error_code error;
    auto tasks = std::filesystem::path("/proc") / std::to_string(shell) / "task";
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator(tasks, error))
        ++s.threads;
    for (pid_t pid : process_tree(shell))
        if (pid != shell) s.others_ticks += cpu_ticks(pid);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds < 1) {
        std::fprintf(stderr, "usage: idle_cpu [SECONDS]\n");
        return 2;
    }
    if (auto isolated = isolate_network(); !isolated) {
        std::fprintf(stderr, "idle_cpu: %s\n", isolated.error().c_str());
        return 1;
    }
    E2eSession session;
    if (!session.error().empty()) {
        std::fprintf(stderr, "idle_cpu: %s\n", session.error().c_str());
        return 1;
    }
    if (auto wm = session.start_window_manager(); !wm) {
        std::fprintf(stderr, "idle_cpu: %s\n", wm.error().c_str());
        return 1;
    }
    if (auto started = session.start_server(); !started) {
        std::fprintf(stderr, "idle_cpu: %s\n", started.error().c_str());
        return 1;
    }
    auto& shell = session.start_shell();
    if (!shell.started() || !session.wait_for_main_load()) {
        std::fprintf(stderr, "idle_cpu: the shell never loaded the page\n%s",
                     session.output_tail().c_str());
        return 1;
    }
    // The overlay up: the heads page loaded, and something other than the main window in
    // front.
    auto other = session.x().make_app_window(40, 40, 400, 300);
    session.x().bring_to_front(other);
    auto shown = session.wait_for_entry(
        [](const nlohmann::json& e) {
            return e["window"] == "heads" && e["kind"] == "event" && e["name"] == "qx:heads" &&
                   e["detail"]["action"] == "shown";
        },
        0, start_limit);
    if (!shown) {
        std::fprintf(stderr, "idle_cpu: the chat heads overlay never showed\n%s",
                     session.output_tail().c_str());
        return 1;
    }
    // Past the start-up work: the first update check, the pages' first requests.
    std::this_thread::sleep_for(std::chrono::seconds(10));

    const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto before = sample(shell.pid());
    auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto after = sample(shell.pid());
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!shell.running()) {
        std::fprintf(stderr, "idle_cpu: the shell ended during the measurement\n");
        return 1;
    }

    double shell_cpu = static_cast<double>(after.shell_ticks - before.shell_ticks) /
                       ticks_per_second / elapsed * 100.0;
    double others_cpu = static_cast<double>(after.others_ticks - before.others_ticks) /
                        ticks_per_second / elapsed * 100.0;
    double wakeups = static_cast<double>(after.shell_switches - before.shell_switches) / elapsed;
    std::printf("idle for %.1f s, overlay shown, %d threads in the shell process\n", elapsed,
                after.threads);
    std::printf("shell process CPU     %6.3f %% of one core   (goal: below 0.5 %%)\n", shell_cpu);
    std::printf("shell wake-ups        %6.1f per second (context switches of all threads)\n",
                wakeups);
    std::printf("WebKit processes CPU  %6.3f %% of one core\n", others_cpu);
    return 0;
}
