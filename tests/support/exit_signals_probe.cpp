// A program that takes the exit signals as the shell does and says what reached its main
// loop: "ready" once they are taken, then "quit <signal>" for each signal handed to the
// loop. --before-loop MS waits that long before the loop runs (a signal meanwhile must be
// kept); --exit-work MS is how long its exit work lasts before it ends with status 0, and
// without it the work never ends (only a second signal ends the program then).
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/linux/exit_signals.hpp"

int main(int argc, char** argv) {
    int before_loop_ms = 0;
    int exit_work_ms = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        if (flag == "--before-loop") before_loop_ms = std::atoi(argv[i + 1]);
        if (flag == "--exit-work") exit_work_ms = std::atoi(argv[i + 1]);
    }
    if (auto taken = vt::install_exit_signals(); !taken) {
        std::fprintf(stderr, "%s\n", taken.error().c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(before_loop_ms));

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    vt::watch_exit_signals([loop, exit_work_ms](int signal) {
        const char* name = sigabbrev_np(signal);
        std::printf("quit %s\n", name != nullptr ? name : "?");
        std::fflush(stdout);
        if (exit_work_ms < 0) return;
        g_timeout_add(
            static_cast<guint>(exit_work_ms),
            +[](gpointer data) {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop);
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    std::printf("ended\n");
    return 0;
}
