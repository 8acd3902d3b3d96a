// vellumtide-demo-server: the demo web application over HTTPS on this machine, for
// scripts/run and the end-to-end tests. Stops on SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo_server.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = vt::demo::parse_options(args, VT_DEMO_WEB_ROOT);
    if (!options) {
        std::fprintf(stderr, "vellumtide-demo-server: %s\n%s", options.error().c_str(),
                     std::string(vt::demo::usage).c_str());
        return 2;
    }

    // Signals are taken by one thread with sigwait, so stopping runs as ordinary code.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A test or script reading our output may go away first; that must not kill us.
    signal(SIGPIPE, SIG_IGN);

    vt::demo::DemoServer server(std::move(*options));
    auto port = server.bind();
    if (!port) {
        std::fprintf(stderr, "vellumtide-demo-server: %s\n", port.error().c_str());
        return 1;
    }
    std::printf("listening on %d\n", *port);
    std::fflush(stdout);

    std::thread stopper([&server, &stop_signals] {
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    });
    bool served = server.run();
    // Ended by itself: wake the stopper so it can be joined.
    if (!served) kill(getpid(), SIGTERM);
    stopper.join();
    return served ? 0 : 1;
}
