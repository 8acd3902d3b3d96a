// Portal shortcut to the shell's handler: how long after the desktop portal emits
// Activated (and Deactivated) for the talk key the portal adapter's handler runs. A portal
// of the tests' own owns the portal's name on a private bus; the adapter binds the talk key
// through it as at start-up, then each of N rounds emits Activated, waits for "pressed",
// emits Deactivated and waits for "released". A sample is the time from just before the
// signal is sent (steady clock) to the first thing the handler does. It covers the bus
// daemon's routing and the adapter's thread; the page event that follows in the shell is
// the talk_latency path from the handler on.
//   portal_latency [ROUNDS]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/portal_hotkeys.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/test_portal.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<vt::KeyTransition, Clock::time_point>> seen;
};

double percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: portal_latency [ROUNDS]\n");
        return 2;
    }
    vt::testing::PrivateBus bus;
    if (!bus.error().empty()) {
        std::fprintf(stderr, "no private bus: %s\n", bus.error().c_str());
        return 1;
    }
    vt::testing::TestPortal portal(bus.address(), {});
    if (!portal.error().empty()) {
        std::fprintf(stderr, "no portal: %s\n", portal.error().c_str());
        return 1;
    }
    Arrivals arrivals;
    vt::PortalGlobalHotkeys keys(
        vt::PortalHotkeysOptions{bus.address(), "Vellumtide Talk", "ai.vellumtide.talk"});
    keys.set_handler([&](const vt::Shortcut&, vt::KeyTransition transition) {
        auto now = Clock::now();
        std::lock_guard lock(arrivals.mutex);
        arrivals.seen.emplace_back(transition, now);
        arrivals.changed.notify_all();
    });
    if (!keys.register_shortcut(vt::Shortcut{vt::mod_ctrl | vt::mod_alt, "Space"},
                                vt::ShortcutPurpose::talk)) {
        std::fprintf(stderr, "the talk key was not taken\n");
        return 1;
    }
    bool bound = vt::testing::wait_until([&] {
        auto bindings = keys.bindings();
        return !bindings.empty() && bindings[0].state == vt::BindingState::bound;
    });
    if (!bound || portal.open_sessions().empty()) {
        std::fprintf(stderr, "the portal never bound the talk key\n");
        return 1;
    }
    std::string session = portal.open_sessions()[0]->handle;

    std::vector<double> press_ms, release_ms;
    auto wait_for = [&](std::size_t count) -> std::optional<Clock::time_point> {
        std::unique_lock lock(arrivals.mutex);
        if (!arrivals.changed.wait_for(lock, std::chrono::seconds(5),
                                       [&] { return arrivals.seen.size() >= count; }))
            return std::nullopt;
        return arrivals.seen[count - 1].second;
    };
    std::uint64_t stamp = 0;
    for (int round = 0; round < rounds; ++round) {
        for (bool down : {true, false}) {
            std::size_t expected;
            {
                std::lock_guard lock(arrivals.mutex);
                expected = arrivals.seen.size() + 1;
            }
            auto sent = Clock::now();
            bool emitted = down ? portal.activate(session, "talk", ++stamp)
                                : portal.deactivate(session, "talk", ++stamp);
            auto arrived = emitted ? wait_for(expected) : std::nullopt;
            if (!arrived) {
                std::fprintf(stderr, "round %d: no %s\n", round, down ? "press" : "release");
                return 1;
            }
            double ms = std::chrono::duration<double, std::milli>(*arrived - sent).count();
            (down ? press_ms : release_ms).push_back(ms);
        }
    }
    std::vector<double> all = press_ms;
    all.insert(all.end(), release_ms.begin(), release_ms.end());
    std::printf("portal signal -> handler, %d rounds\n", rounds);
    std::printf("  pressed:  p50 %.3f ms  p99 %.3f ms\n", percentile(press_ms, 0.5),
                percentile(press_ms, 0.99));
    std::printf("  released: p50 %.3f ms  p99 %.3f ms\n", percentile(release_ms, 0.5),
                percentile(release_ms, 0.99));
    double p50 = percentile(all, 0.5);
    std::printf("  all:      p50 %.3f ms  p99 %.3f ms  (goal p50 < 2 ms: %s)\n", p50,
                percentile(all, 0.99), p50 < 2.0 ? "met" : "missed");
    return 0;
}
