// How long the main loop is held while the page's `notify` and `retract_toast` reach a
// notification service that answers only after a while (2 s by default: a busy service, or
// one the bus is just starting). The calls go through the real command dispatcher, the
// message toasts and the Linux notification adapter to a service on a private session bus
// (the integration tests' own), and the main loop is run by hand so that every dispatch of
// every source is timed: a stall is the longest single dispatch, the time in which the loop
// could answer nothing else (the window, the tray, page events). Each round asks for a
// toast, takes it back before the service has answered, and waits for the answer.
//   toast_main_loop_stall [ROUNDS] [ANSWER_MS]
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/toast_commands.hpp"
#include "config/settings.hpp"
#include "core/worker_pool.hpp"
#include "integration/toasts/notification_server.hpp"
#include "platform/linux/linux_toasts.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/dbus_test_bus.hpp"

namespace {

using namespace vt;
using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// One pass of the default main context, as g_main_context_iteration makes it, with the
// dispatch phase timed: the wait for something to happen is not a stall.
Steady::duration iterate_timed() {
    GMainContext* context = g_main_context_default();
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    std::vector<GPollFD> fds(16);
    gint timeout = -1;
    gint needed = 0;
    while ((needed = g_main_context_query(context, priority, &timeout, fds.data(),
                                          static_cast<gint>(fds.size()))) >
           static_cast<gint>(fds.size()))
        fds.resize(static_cast<std::size_t>(needed));
    // Never sleep long: the round's own checks run between passes.
    if (timeout < 0 || timeout > 10) timeout = 10;
    g_poll(fds.data(), static_cast<guint>(needed), timeout);
    Steady::duration busy{};
    if (g_main_context_check(context, priority, fds.data(), needed)) {
        auto start = Steady::now();
        g_main_context_dispatch(context);
        busy = Steady::now() - start;
    }
    return busy;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int fail_with(const std::string& message) {
    std::fprintf(stderr, "toast_main_loop_stall: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int answer_ms = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (rounds < 1 || answer_ms < 0)
        return fail_with("usage: toast_main_loop_stall [ROUNDS] [ANSWER_MS]");

    vt::testing::PrivateBus bus;
    if (!bus.error().empty()) return fail_with(bus.error());
    vt::testing::NotificationServer service(bus.address(), {"actions", "body"},
                                            std::chrono::milliseconds(answer_ms));
    if (!service.owns_name()) return fail_with("the test service did not get its name");

    g_main_context_acquire(g_main_context_default());
    sim::SimPlatform sim;
    LinuxToasts toasts(
        AppIdentity{std::string(config::product_name), std::string(config::identifier)},
        bus.address());
    WorkerPool pool(1);
    ShellContext shell{sim.platform({.toasts = &toasts}), {}, {}, pool, false, {}};
    Dispatcher dispatcher(shell);
    if (!register_toast_commands(dispatcher)) return fail_with("could not register the commands");
    WindowSpec spec;
    spec.label = WindowLabel::main;
    if (!sim.webview.create_window(spec, {}) ||
        !sim.webview.navigate(WindowLabel::main, std::string(config::web_origin) + "/app"))
        return fail_with("could not make the main window");
    sim.foreground.window = 0x4242;  // another application is in front: toasts are shown

    const Caller caller{WindowLabel::main, std::string(config::web_origin) + "/app"};
    std::vector<double> stalls;
    std::vector<double> settles;
    std::vector<double> calls;
    std::printf("round  longest dispatch (ms)  notify+retract calls (ms)  notify settled (ms)\n");
    for (int round = 0; round < rounds; ++round) {
        char message[37];
        std::snprintf(message, sizeof message, "0f8fad5b-d9cb-469f-a165-%012d", round);
        const std::string notify_args = std::string(R"({"kind":"dm","messageId":")") + message +
                                        R"(","title":"Ann","body":"New message"})";
        const std::string retract_args = std::string(R"({"messageId":")") + message + "\"}";
        auto notified = std::make_shared<std::string>();
        auto retracted = std::make_shared<std::string>();
        const std::size_t closes_before = service.closed().size();

        // The page's two calls, made from the main loop as the bridge makes them.
        Steady::duration in_calls{};
        struct Calls {
            Dispatcher* dispatcher;
            const Caller* caller;
            const std::string* notify_args;
            const std::string* retract_args;
            std::shared_ptr<std::string> notified;
            std::shared_ptr<std::string> retracted;
            Steady::duration* in_calls;
        } work{&dispatcher, &caller, &notify_args, &retract_args, notified, retracted, &in_calls};
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* w = static_cast<Calls*>(data);
                auto start = Steady::now();
                w->dispatcher->dispatch("notify", *w->notify_args, *w->caller,
                                        [n = w->notified](CommandOutcome outcome) {
                                            *n = outcome ? outcome->dump() : outcome.error();
                                        });
                w->dispatcher->dispatch("retract_toast", *w->retract_args, *w->caller,
                                        [r = w->retracted](CommandOutcome outcome) {
                                            *r = outcome ? outcome->dump() : outcome.error();
                                        });
                *w->in_calls = Steady::now() - start;
                return G_SOURCE_REMOVE;
            },
            &work);

        const auto start = Steady::now();
        const auto deadline =
            start + std::chrono::seconds(60) + 3 * std::chrono::milliseconds(answer_ms);
        Steady::duration longest{};
        Steady::time_point settled{};
        while (Steady::now() < deadline) {
            longest = std::max(longest, iterate_timed());
            if (!notified->empty() && settled == Steady::time_point{}) settled = Steady::now();
            if (!notified->empty() && !retracted->empty() &&
                service.closed().size() > closes_before)
                break;
        }
        if (notified->empty() || retracted->empty())
            return fail_with("round " + std::to_string(round + 1) + ": a call never settled");
        if (*retracted != "1" || notified->find_first_not_of("0123456789") != std::string::npos)
            return fail_with("round " + std::to_string(round + 1) + ": notify " + *notified +
                             ", retract_toast " + *retracted);
        stalls.push_back(ms(longest));
        calls.push_back(ms(in_calls));
        settles.push_back(ms(settled - start));
        std::printf("%5d  %21.3f  %25.3f  %19.1f\n", round + 1, stalls.back(), calls.back(),
                    settles.back());
    }
    std::printf("service answers after %d ms; %d rounds\n", answer_ms, rounds);
    std::printf("longest dispatch: median %.3f ms, worst %.3f ms (goal: under 5 ms)\n",
                median(stalls), *std::max_element(stalls.begin(), stalls.end()));
    std::printf("notify + retract_toast calls: median %.3f ms; notify settled: median %.1f ms\n",
                median(calls), median(settles));
    g_main_context_release(g_main_context_default());
    return *std::max_element(stalls.begin(), stalls.end()) < 5.0 ? 0 : 2;
}
