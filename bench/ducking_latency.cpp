// duck_audio's on request against a private PulseAudio daemon with 20 other applications
// playing: from the moment the request is queued (what the command body does before it
// returns null) to the moment the last of the 20 volumes has been set by the daemon, over
// the real adapter (a connection per operation) and the process tree from /proc. Each
// round is followed by an off request that puts the volumes back.
//   ducking_latency [ROUNDS]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/worker_pool.hpp"
#include "platform/linux/linux_process_tree.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "presence/ducking.hpp"
#include "support/pulse_daemon.hpp"

namespace {

using namespace vt;
using Steady = std::chrono::steady_clock;

// Number of other applications started on the daemon; every on request must set exactly this many
// volumes, or the round fails.
constexpr int players = 20;

// The real device, noting when each volume set has been confirmed.
class TimedAudio final : public AudioSessions {
public:
    explicit TimedAudio(AudioSessions& inner) : inner_(inner) {}

    // Each endpoint the ducking code opens is wrapped so that its volume sets are counted and
    // timed; an open failure is passed on unchanged.
    Result<std::unique_ptr<AudioEndpoint>> open_default_endpoint() override {
        auto endpoint = inner_.open_default_endpoint();
        if (!endpoint) return fail(endpoint.error());
        return std::unique_ptr<AudioEndpoint>(
            std::make_unique<Endpoint>(std::move(*endpoint), *this));
    }

    // Atomic because set_master_volume may run on a pool thread while main resets and reads these.
    // last_set holds steady_clock ticks since its epoch, and each successful set overwrites it, so
    // after a round it holds the time of the latest one.
    std::atomic<int> sets{0};
    std::atomic<Steady::rep> last_set{0};

private:
    class Endpoint final : public AudioEndpoint {
    public:
        Endpoint(std::unique_ptr<AudioEndpoint> inner, TimedAudio& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        std::vector<AudioSessionEntry> sessions() override { return inner_->sessions(); }
        std::vector<AudioSessionEntry> sessions_named(std::string_view instance_id) override {
            return inner_->sessions_named(instance_id);
        }
        // Only a successful set is counted, so a failed set leaves the round short of players and
        // fails it.
        Status set_master_volume(std::uint64_t handle, float level) override {
            auto set = inner_->set_master_volume(handle, level);
            if (set) {
                owner_.sets.fetch_add(1);
                owner_.last_set.store(Steady::now().time_since_epoch().count());
            }
            return set;
        }

    private:
        std::unique_ptr<AudioEndpoint> inner_;
        TimedAudio& owner_;
    };

    AudioSessions& inner_;
};

// Blocks until the pool has run a task posted after the ducking request. With the one-worker pool
// main uses, and tasks run in posting order, everything the request queued has finished by then.
void settle(WorkerPool& pool) {
    std::promise<void> done;
    pool.post([&] { done.set_value(); });
    done.get_future().wait();
}

// Nearest-rank quantile over 1-based ranks: q*n rounded up (the 0.999), clamped to 1..n. With 30
// samples, 0.5 gives rank 15 (values[14]) and 0.9 gives 27.999, rank 27 (values[26]); with one
// sample, 0.5 gives 1.499, rank 1.
double at_rank(std::vector<double> values, double quantile) {
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(quantile * static_cast<double>(values.size()) + 0.999);
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive argument still runs one round, since atoi yields 0 there.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern names the folder made.
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path folder = pattern;
    int status = 0;
    {
        testing::PulseDaemon pulse(folder);
        if (auto started = pulse.start(); !started.empty()) {
            std::fprintf(stderr, "ducking_latency: %s\n", started.c_str());
            status = 1;
        } else {
            std::vector<pid_t> pids;
            for (int i = 0; i < players; ++i) pids.push_back(pulse.play_elsewhere());
            if (!pulse.playing(pids)) {
                std::fprintf(stderr, "ducking_latency: the players did not start\n");
                status = 1;
            } else {
                PulseAudioSessions pulse_audio("Vellumtide Talk bench");
                TimedAudio audio(pulse_audio);
                LinuxProcessTree processes;
                SystemClock clock;
                DuckingRecord record;
                DuckingPorts ports{audio, processes, clock};
                WorkerPool pool(1);
                std::vector<double> samples;
                for (int round = 1; round <= rounds && status == 0; ++round) {
                    // last_set is not reset; if the count reaches players this round, at least one
                    // set stored it after this reset, so it cannot date from the previous off
                    // request.
                    audio.sets = 0;
                    auto asked = Steady::now();
                    request_ducking(record, ports, pool, true);
                    settle(pool);
                    if (audio.sets.load() != players) {
                        std::fprintf(stderr, "round %d: %d volumes set, not %d\n", round,
                                     audio.sets.load(), players);
                        status = 1;
                        break;
                    }
                    // The stored tick count is turned back into a time_point on the same clock,
                    // then measured from the moment the request was made.
                    double ms =
                        std::chrono::duration<double, std::milli>(
                            Steady::time_point(Steady::duration(audio.last_set.load())) - asked)
                            .count();
                    samples.push_back(ms);
                    std::printf("round %2d: %.2f ms\n", round, ms);
                    // The off request puts the volumes back, so the next on request again has
                    // every volume to change.
                    request_ducking(record, ports, pool, false);
                    settle(pool);
                }
                // Where the time goes: one of each step the on request repeats.
                std::vector<double> opens, listings, snapshots, lookups, sets;
                // Times each step of an on request once per round against a single stream. The
                // second full listing, between snapped and looked_up, feeds no median; lookups
                // covers only sessions_named.
                for (int i = 0; i < rounds; ++i) {
                    auto start = Steady::now();
                    auto endpoint = pulse_audio.open_default_endpoint();
                    auto opened = Steady::now();
                    if (!endpoint) break;
                    (void)(*endpoint)->sessions();
                    auto listed = Steady::now();
                    (void)processes.snapshot();
                    auto snapped = Steady::now();
                    auto streams = (*endpoint)->sessions();
                    auto looked_up = Steady::now();
                    if (!streams.empty() && streams.front().instance_id)
                        streams = (*endpoint)->sessions_named(*streams.front().instance_id);
                    auto before_set = Steady::now();
                    if (!streams.empty())
                        (void)(*endpoint)->set_master_volume(streams.front().handle,
                                                             i % 2 == 0 ? 0.5f : 0.25f);
                    auto set = Steady::now();
                    auto ms = [](auto from, auto to) {
                        return std::chrono::duration<double, std::milli>(to - from).count();
                    };
                    opens.push_back(ms(start, opened));
                    listings.push_back(ms(opened, listed));
                    snapshots.push_back(ms(listed, snapped));
                    lookups.push_back(ms(looked_up, before_set));
                    sets.push_back(ms(before_set, set));
                }
                // opens is empty only when the very first endpoint open failed.
                if (!opens.empty())
                    std::printf(
                        "medians: connect and find the default sink %.2f ms, list the "
                        "streams %.2f ms, process tree from /proc %.2f ms, look one stream "
                        "up %.2f ms, set one volume %.2f ms\n",
                        at_rank(opens, 0.5), at_rank(listings, 0.5), at_rank(snapshots, 0.5),
                        at_rank(lookups, 0.5), at_rank(sets, 0.5));
                if (!samples.empty()) {
                    double median = at_rank(samples, 0.5);
                    std::printf(
                        "on request to last volume set, %d players: median %.2f ms, p90 "
                        "%.2f ms, max %.2f ms (goal: median < 20 ms)\n",
                        players, median, at_rank(samples, 0.9),
                        *std::max_element(samples.begin(), samples.end()));
                    // Status 2 tells a missed goal apart from a failed run, which is status 1.
                    if (median >= 20.0) status = 2;
                }
            }
        }
    }
    std::error_code ignored;
    // Errors are ignored so that cleanup cannot change the status already decided.
    std::filesystem::remove_all(folder, ignored);
    return status;
}
