/*
 * An on request lowers each audio session of another application to 30 % and records, per session
 * identifier, the level it set; an off request, the watchdog once no on request came for over 20
 * s, or the exit puts back each recorded session still within 0.01 of that level. The fixture
 * builds DuckingPorts over a simulated audio device, a simulated process tree and a manual clock,
 * and reads DuckingRecord through its slot's snapshot. Later tests post requests to a worker pool
 * and hold the device open to check their order and that the exit restore is final.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/worker_pool.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_threads.hpp"
#include "presence/ducking.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;

// The shell is process 100; its web engine's processes are its children. Everything else
// descends from process 1.
constexpr ProcessId shell_pid = 100;
constexpr ProcessId web_process_pid = 101;
// Both descend from process 1 and not from the shell, so their sessions count as another
// application's; other_player_pid is player_pid's child.
constexpr ProcessId player_pid = 200;
constexpr ProcessId other_player_pid = 300;

struct Ducking : ::testing::Test {
    sim::SimAudio audio;
    sim::SimProcessTree processes;
    ManualClock clock;
    DuckingRecord record;
    // Declared after audio, processes and clock, so those members are constructed before the ports
    // are built over them.
    DuckingPorts ports{audio, processes, clock};

    Ducking() {
        processes.self = shell_pid;
        // The shell's chain runs 100 → 50 → 1 → 0, the web process hangs under the shell, and the
        // player chain reaches 1 without passing the shell.
        processes.parents = {{shell_pid, 50},
                             {50, 1},
                             {web_process_pid, shell_pid},
                             {player_pid, 1},
                             {other_player_pid, player_pid},
                             {1, 0}};
    }

    // Returns the session's place on the simulated device, the handle that volume() and
    // set_volume() take.
    std::size_t play(ProcessId pid, std::string id, float volume) {
        return audio.play({.process_id = pid, .instance_id = std::move(id), .volume = volume});
    }
    // Applies the request at once on the test thread; request_ducking, used at the end, queues it
    // on a worker pool instead.
    void on() { apply_ducking_request(record, ports, true); }
    void off() { apply_ducking_request(record, ports, false); }

    // Empty until some request has reached the device; once it exists, last_request is empty again
    // whenever the sessions were put back.
    std::optional<DuckingState> state() { return record.slot.snapshot().state; }
};

// Worked numbers: 0.8 × 0.3 = 0.24 and 1.0 × 0.3 = 0.3; the on request stamps the clock's time,
// and the off request clears it and empties the record.
TEST_F(Ducking, OnLowersOthersToThirtyPercentAndOffPutsThemBack) {
    auto player = play(player_pid, "player", 0.8f);
    auto other = play(other_player_pid, "other", 1.0f);
    on();
    EXPECT_FLOAT_EQ(audio.volume(player), 0.24f);
    EXPECT_FLOAT_EQ(audio.volume(other), 0.3f);
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->last_request, clock.monotonic());
    off();
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f);
    EXPECT_FLOAT_EQ(audio.volume(other), 1.0f);
    ASSERT_TRUE(state());
    EXPECT_FALSE(state()->last_request);
    EXPECT_TRUE(state()->ducked.empty());
}

TEST_F(Ducking, SilentSessionIsNeitherLoweredNorRemembered) {
    auto silent = play(player_pid, "silent", 0.0f);
    on();
    // A volume of 0 stays 0 at 30 %, so the device is never asked to set it and no entry is kept.
    EXPECT_TRUE(audio.volume_sets().empty());
    EXPECT_FALSE(state()->ducked.contains("silent"));
    // Raised by the user meanwhile, it is no business of the off request either.
    audio.set_volume(silent, 0.5f);
    off();
    EXPECT_FLOAT_EQ(audio.volume(silent), 0.5f);
    // The off request has no entry for it, so it makes no set call and the user's 0.5 stays.
    EXPECT_TRUE(audio.volume_sets().empty());
}

TEST_F(Ducking, RepeatedOnLowersNewcomersButNeverTwice) {
    auto first = play(player_pid, "first", 0.8f);
    on();
    auto second = play(other_player_pid, "second", 0.5f);
    clock.advance(3s);
    on();
    EXPECT_FLOAT_EQ(audio.volume(first), 0.24f) << "lowered a second time";
    EXPECT_FLOAT_EQ(audio.volume(second), 0.15f);
    EXPECT_EQ(state()->last_request, clock.monotonic());
    off();
    EXPECT_FLOAT_EQ(audio.volume(first), 0.8f);
    EXPECT_FLOAT_EQ(audio.volume(second), 0.5f);
}

// Restored only while the volume is still within 0.01 of what the shell set.
TEST_F(Ducking, VolumeMovedMeanwhileIsKept) {
    struct Case {
        float moved_to;
        bool restored;
    };
    // The device reads back the set level 0.24: 0.251 is 0.011 away and kept, 0.2495 and 0.2305
    // are within 0.01 and restored to 0.8, and an exact 0.24 is restored too.
    for (auto [moved_to, restored] : std::initializer_list<Case>{{0.5f, false},
                                                                 {0.1f, false},
                                                                 {0.0f, false},
                                                                 {0.251f, false},
                                                                 {0.2495f, true},
                                                                 {0.2305f, true},
                                                                 {0.24f, true}}) {
        SCOPED_TRACE(moved_to);
        // A new record and device per case, so no entry or lowered level carries over from the
        // case before.
        DuckingRecord fresh;
        sim::SimAudio device;
        DuckingPorts fresh_ports{device, processes, clock};
        auto player = device.play({.process_id = player_pid, .instance_id = "p", .volume = 0.8f});
        apply_ducking_request(fresh, fresh_ports, true);
        device.set_volume(player, moved_to);
        apply_ducking_request(fresh, fresh_ports, false);
        EXPECT_FLOAT_EQ(device.volume(player), restored ? 0.8f : moved_to);
        // Restored or not, the off request drops the entry.
        EXPECT_TRUE(fresh.slot.snapshot().state->ducked.empty());
    }
}

TEST_F(Ducking, SessionThatEndedIsForgotten) {
    auto player = play(player_pid, "player", 0.8f);
    on();
    // The session ends while lowered; the off request then drops its entry without a set call.
    audio.end(player);
    off();
    // A later session under the same name, at the lowered level by chance, is not raised.
    auto again = play(player_pid, "player", 0.24f);
    off();
    EXPECT_FLOAT_EQ(audio.volume(again), 0.24f);
    // The single set call is the on request's lowering of the first session: neither off request
    // touched the newcomer.
    EXPECT_EQ(audio.volume_sets().size(), 1u);
}

TEST_F(Ducking, VolumeThatCouldNotBeSetIsRememberedAndLeftAlone) {
    // refuse_set makes the device turn the set down, so the session keeps reading 0.8.
    auto stubborn = audio.play(
        {.process_id = player_pid, .instance_id = "stubborn", .volume = 0.8f, .refuse_set = true});
    on();
    ASSERT_TRUE(state()->ducked.contains("stubborn"));
    // The record still holds the level it tried, 0.8 × 0.3 = 0.24.
    EXPECT_FLOAT_EQ(state()->ducked.at("stubborn").ducked, 0.24f);
    off();
    // At off the session still reads 0.8, and the entry goes all the same.
    EXPECT_FLOAT_EQ(audio.volume(stubborn), 0.8f);
    EXPECT_TRUE(state()->ducked.empty());
}

TEST_F(Ducking, SessionsSharingAnIdentifierMoveTogether) {
    auto a = play(player_pid, "shared", 0.8f);
    auto b = play(other_player_pid, "shared", 0.4f);
    on();
    // The first one listed decides: both get 30 % of its volume, and both get it back.
    EXPECT_FLOAT_EQ(audio.volume(a), 0.24f);
    EXPECT_FLOAT_EQ(audio.volume(b), 0.24f);
    off();
    // Both sessions share one identifier and so one entry; b comes back to 0.8, not its own 0.4.
    EXPECT_FLOAT_EQ(audio.volume(a), 0.8f);
    EXPECT_FLOAT_EQ(audio.volume(b), 0.8f);
}

// Which sessions an on request may lower.
TEST_F(Ducking, OnlyOtherApplicationsAreLowered) {
    // Descendants of the shell: one whose seventh ancestor is the shell still counts (the
    // eighth comparison finds it), one generation further down does not.
    ProcessId parent = web_process_pid;
    // Builds the chain web process → 1000 → … → 1005, so 1005's ancestors are 1004, 1003, 1002,
    // 1001, 1000, 101 and, seventh, the shell 100.
    for (ProcessId pid = 1000; pid <= 1005; ++pid) {
        processes.parents[pid] = parent;
        parent = pid;
    }
    processes.parents[2000] = 1005;  // the shell is its eighth ancestor
    // Broken trees end the walk: a cycle, a self-parent, a parent 0, an unknown process.
    processes.parents[3000] = 3001;
    processes.parents[3001] = 3000;
    processes.parents[3002] = 3002;
    processes.parents[3003] = 0;

    struct Case {
        const char* what;
        sim::SimAudioSession session;
        bool lowered;
    };
    // Every session here starts at volume 1.0, so a lowered one reads 0.3; the system sounds
    // (process 0) and sessions missing a process, a name, volume control or a readable volume stay
    // at 1.0.
    const Case cases[] = {
        {"the shell itself", {.process_id = shell_pid, .instance_id = "self"}, false},
        {"its web process", {.process_id = web_process_pid, .instance_id = "web"}, false},
        {"seven generations down", {.process_id = 1005, .instance_id = "deep"}, false},
        {"eight generations down", {.process_id = 2000, .instance_id = "deeper"}, true},
        {"another application", {.process_id = player_pid, .instance_id = "app"}, true},
        {"its child", {.process_id = other_player_pid, .instance_id = "child"}, true},
        {"a process in a parent cycle", {.process_id = 3000, .instance_id = "cycle"}, true},
        {"its own parent", {.process_id = 3002, .instance_id = "loop"}, true},
        {"a parent 0", {.process_id = 3003, .instance_id = "orphan"}, true},
        {"a process the snapshot lacks", {.process_id = 4000, .instance_id = "new"}, true},
        {"the system sounds", {.process_id = 0, .instance_id = "system"}, false},
        {"a session without a process",
         {.process_id = std::nullopt, .instance_id = "nobody"},
         false},
        {"a session without a name",
         {.process_id = player_pid, .instance_id = std::nullopt},
         false},
        {"a session without a volume",
         {.process_id = player_pid, .instance_id = "fixed", .volume_control = false},
         false},
        {"a volume that cannot be read",
         {.process_id = player_pid, .instance_id = "unread", .volume_readable = false},
         false},
    };
    // places[i] is the device place of cases[i].
    std::vector<std::size_t> places;
    for (const auto& c : cases) places.push_back(audio.play(c.session));
    on();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_FLOAT_EQ(audio.volume(places[i]), cases[i].lowered ? 0.3f : 1.0f);
    }
    // Off brings every lowered session back to 1.0; the others were never moved.
    off();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_FLOAT_EQ(audio.volume(places[i]), 1.0f);
    }
}

TEST_F(Ducking, WithoutAProcessSnapshotOnlyTheShellItselfIsOurs) {
    // With the snapshot failing, only a session whose process is the shell's own id is spared; its
    // web process child is lowered to 0.3.
    processes.fail_snapshot = true;
    auto own = play(shell_pid, "own", 1.0f);
    auto web = play(web_process_pid, "web", 1.0f);
    on();
    EXPECT_FLOAT_EQ(audio.volume(own), 1.0f);
    EXPECT_FLOAT_EQ(audio.volume(web), 0.3f);
}

TEST_F(Ducking, SetSessionVolumeClampsAndSkipsTheSystemSounds) {
    auto named = play(player_pid, "x", 0.5f);
    auto system = audio.play({.process_id = 0, .instance_id = "x", .volume = 0.5f});
    auto other = play(player_pid, "y", 0.5f);
    // The endpoint result is checked, then dereferenced twice below to reach the endpoint
    // set_session_volume takes.
    auto endpoint = audio.open_default_endpoint();
    ASSERT_TRUE(endpoint);
    struct Case {
        float level;
        float expected;
    };
    // set_session_volume clamps the level into 0..1 (1.5 → 1.0, −0.2 → 0.0, 0.42 kept) and applies
    // it only to sessions named x outside process 0; y stays at 0.5.
    for (auto [level, expected] :
         std::initializer_list<Case>{{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.42f, 0.42f}}) {
        SCOPED_TRACE(level);
        set_session_volume(**endpoint, "x", level);
        EXPECT_FLOAT_EQ(audio.volume(named), expected);
        EXPECT_FLOAT_EQ(audio.volume(system), 0.5f);
        EXPECT_FLOAT_EQ(audio.volume(other), 0.5f);
    }
}

TEST_F(Ducking, OffWithoutOnChangesNothing) {
    auto player = play(player_pid, "player", 0.8f);
    // No on request came before, so there is nothing to put back and no set call is made.
    off();
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f);
    EXPECT_TRUE(audio.volume_sets().empty());
    // The request got past the device, so the state exists now, idle.
    ASSERT_TRUE(state());
    EXPECT_FALSE(state()->last_request);
}

TEST_F(Ducking, DeviceThatCannotBeOpenedLeavesTheStateAsItWas) {
    auto player = play(player_pid, "player", 0.8f);
    // With every open failing, neither request reaches the device.
    audio.fail_open = true;
    on();
    off();
    EXPECT_FALSE(state()) << "a request that never reached the device created the state";
    // Before the state exists neither the watchdog nor the exit even opens the device.
    const int opened = audio.opened();
    EXPECT_FALSE(expire_ducking(record, ports, clock.monotonic() + 1h, false));
    EXPECT_FALSE(expire_ducking(record, ports, clock.monotonic(), true));
    EXPECT_EQ(audio.opened(), opened);

    audio.fail_open = false;
    on();
    const MonoTime ducked_at = clock.monotonic();
    audio.fail_open = true;
    // The on request succeeded; the off request now fails to open the device, so the lowering, its
    // time and its one entry stay.
    off();
    EXPECT_FLOAT_EQ(audio.volume(player), 0.24f);
    EXPECT_EQ(state()->last_request, ducked_at);
    EXPECT_EQ(state()->ducked.size(), 1u);
    // The watchdog keeps trying every round until the device is back.
    EXPECT_FALSE(ducking_watchdog_tick(record, ports, ducked_at + 25s));
    EXPECT_FLOAT_EQ(audio.volume(player), 0.24f);
    audio.fail_open = false;
    // Past the 20 s window with the device back, the tick restores 0.8 and returns true.
    EXPECT_TRUE(ducking_watchdog_tick(record, ports, ducked_at + 30s));
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f);
}

TEST_F(Ducking, ExpiryOnlyAfterMoreThanTwentySeconds) {
    auto player = play(player_pid, "player", 0.8f);
    on();
    const MonoTime at = clock.monotonic();
    // Exactly 20 s after the request is still fresh; one nanosecond more expires it, and the tick
    // returns true for having restored.
    EXPECT_FALSE(ducking_watchdog_tick(record, ports, at + 20s));
    EXPECT_FLOAT_EQ(audio.volume(player), 0.24f);
    EXPECT_TRUE(ducking_watchdog_tick(record, ports, at + 20s + 1ns));
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f);
    EXPECT_FALSE(state()->last_request);
    // Idle now: nothing left to expire.
    EXPECT_FALSE(ducking_watchdog_tick(record, ports, at + 1h));
}

TEST_F(Ducking, WatchdogRestoresAtItsFirstRoundPastTheWindow) {
    // The watchdog's rounds move the manual clock forward, 5 s each, as the 25 s below shows.
    sim::SimThreads threads(clock);
    auto player = play(player_pid, "player", 0.8f);
    on();
    const MonoTime at = clock.monotonic();
    std::optional<std::chrono::nanoseconds> restored_after;
    // The callback runs each round and the watchdog keeps going while it returns true, here for 60
    // s of clock time.
    run_ducking_watchdog(record, ports, threads, [&] {
        if (!restored_after && audio.volume(player) == 0.8f)
            restored_after = clock.monotonic() - at;
        return clock.monotonic() - at < 60s;
    });
    ASSERT_TRUE(restored_after);
    EXPECT_EQ(*restored_after, 25s);  // rounds at 5, 10, 15, 20 (still fresh), 25
}

TEST_F(Ducking, RequestsEveryTenSecondsNeverExpire) {
    sim::SimThreads threads(clock);
    auto player = play(player_pid, "player", 0.8f);
    on();
    MonoTime last_on = clock.monotonic();
    int rounds = 0;
    bool dropped_early = false;
    // On requests at rounds 1, 3, …, 19, every 10 s, keep the session lowered through round 20; by
    // round 30 the last one is well over 20 s old, so the restore follows.
    run_ducking_watchdog(record, ports, threads, [&] {
        ++rounds;
        // The page repeats its on request every other round while it plays for 100 s.
        if (rounds % 2 == 1 && rounds <= 20) {
            on();
            last_on = clock.monotonic();
        }
        // duck_factor is the 0.3 factor: 0.8 × 0.3 = 0.24 while the page keeps asking.
        if (rounds <= 20 && audio.volume(player) != 0.8f * duck_factor) dropped_early = true;
        return rounds <= 30;
    });
    EXPECT_FALSE(dropped_early) << "expired while the page still asked";
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f) << "not restored once the page fell silent";
    EXPECT_GT(clock.monotonic() - last_on, ducking_refresh_window);
}

TEST_F(Ducking, ExitRestoresEvenAFreshDuckingAndLowersNothingAfterwards) {
    auto player = play(player_pid, "player", 0.8f);
    on();
    // The exit restore puts back even a lowering made at this very instant.
    restore_ducking_at_exit(record, ports);
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f);
    // A request that reaches the device after the exit restore must not lower again.
    on();
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f);
}

// A device whose next open waits until the test lets it go.
struct HeldOpen {
    std::mutex mutex;
    std::condition_variable changed;
    // opens counts every device open; hold_first and released decide whether the first open
    // blocks.
    int opens = 0;
    bool hold_first = true;
    bool released = false;

    // Called from the device's open hook: counts the open, wakes any waiter, and blocks only the
    // first open until release().
    void arrive() {
        std::unique_lock<std::mutex> held(mutex);
        ++opens;
        changed.notify_all();
        if (opens == 1 && hold_first) changed.wait(held, [&] { return released; });
    }
    // Gives another worker a generous chance to open the device too.
    int opens_after_waiting() {
        std::unique_lock<std::mutex> held(mutex);
        // Waits at most 300 ms for a second open and returns the count, 1 if none came.
        changed.wait_for(held, 300ms, [&] { return opens >= 2; });
        return opens;
    }
    // Unblocks the held first open; later opens never block.
    void release() {
        std::lock_guard<std::mutex> held(mutex);
        released = true;
        changed.notify_all();
    }
};

void settle(WorkerPool& pool, int workers) {
    // Each worker takes one of these only after what was posted before; all of them done
    // means every earlier task is done.
    std::vector<std::future<void>> done;
    auto barrier = std::make_shared<std::promise<void>>();
    auto shared = barrier->get_future().share();
    // Each task blocks on the shared barrier after signalling, so no worker takes two of them and
    // all finishing needs every worker at once; the barrier is released last so the workers go
    // free.
    for (int i = 0; i < workers; ++i) {
        auto finished = std::make_shared<std::promise<void>>();
        done.push_back(finished->get_future());
        pool.post([finished, shared] {
            finished->set_value();
            shared.wait();
        });
    }
    for (auto& f : done) f.wait();
    barrier->set_value();
}

TEST_F(Ducking, RequestsApplyOneAtATimeInTheOrderMade) {
    constexpr int workers = 4;
    WorkerPool pool(workers);
    auto player = play(player_pid, "player", 0.8f);
    HeldOpen gate;
    // Every device open, from a request or a restore, passes through the gate.
    audio.on_open = [&] { gate.arrive(); };

    request_ducking(record, ports, pool, true);
    request_ducking(record, ports, pool, false);
    // While the on request is held inside the device, the off must wait for it.
    EXPECT_EQ(gate.opens_after_waiting(), 1) << "the off request overtook the on";
    gate.release();
    settle(pool, workers);
    // After release the on and then the off both ran, so the session is back at 0.8.
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f);
    EXPECT_FALSE(state()->last_request);

    // Many alternations end as the last one says.
    for (int i = 0; i < 50; ++i) request_ducking(record, ports, pool, i % 2 == 0);
    request_ducking(record, ports, pool, true);
    settle(pool, workers);
    EXPECT_FLOAT_EQ(audio.volume(player), 0.24f);
    // Each request opens the device once: 2 + 50 + 1 = 53.
    EXPECT_EQ(gate.opens, 53);
}

TEST_F(Ducking, ExitRestoreIsTheLastWord) {
    // One worker, so the second request can only wait behind the held first one.
    WorkerPool pool(1);
    auto player = play(player_pid, "player", 0.8f);
    on();
    HeldOpen gate;
    audio.on_open = [&] { gate.arrive(); };
    request_ducking(record, ports, pool, true);  // taken by the worker, held at the device
    EXPECT_EQ(gate.opens_after_waiting(), 1);
    request_ducking(record, ports, pool, true);  // still waiting when the shell exits
    // The exit restore runs on the test thread and passes the gate, since only the first open is
    // held.
    restore_ducking_at_exit(record, ports);
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f);
    gate.release();
    settle(pool, 1);
    EXPECT_FLOAT_EQ(audio.volume(player), 0.8f) << "lowered again after the exit restore";
    // The queued request never opened the device, and the released one finished without lowering.
    EXPECT_EQ(gate.opens, 2) << "a waiting request ran after the exit";  // held one + exit
}

}  // namespace
}  // namespace vt
