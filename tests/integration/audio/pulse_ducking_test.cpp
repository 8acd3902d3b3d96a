// Ducking over a real PulseAudio daemon that the test starts with a null sink and a socket
// of its own: players in other process trees are lowered and put back, a player the test
// process started (standing for the shell's web engine) is never touched.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "platform/linux/linux_process_tree.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "presence/ducking.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_folder.hpp"

namespace vt {
namespace {

using namespace std::chrono_literals;
using testing::raw_pulse_volume;

class PulseDucking : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = pulse.start();
        if (pulse.not_installed()) GTEST_SKIP() << started;
        ASSERT_EQ(started, "");
    }

    pid_t play_elsewhere() { return pulse.play_elsewhere(); }
    pid_t play_here() { return pulse.play_here(); }
    bool playing(const std::vector<pid_t>& pids) { return pulse.playing(pids); }
    bool set_volume(pid_t pid, const std::string& volumes) {
        return pulse.set_volume(pid, volumes);
    }
    std::map<pid_t, testing::PulseStream> streams() { return pulse.streams(); }
    double linear(pid_t pid) { return streams().at(pid).linear(); }
    static std::string raw(double linear) { return std::to_string(raw_pulse_volume(linear)); }

    void on() { apply_ducking_request(record, ports, true); }
    void off() { apply_ducking_request(record, ports, false); }

    testing::TempFolder folder;
    testing::PulseDaemon pulse{folder.path()};
    PulseAudioSessions audio{"Vellumtide Talk tests", 1s};
    LinuxProcessTree processes;
    ManualClock clock;
    DuckingRecord record;
    DuckingPorts ports{audio, processes, clock};
};

// The daemon keeps volumes as cubic 16-bit steps; what comes back is within a step.
constexpr double within_a_step = 0.002;

TEST_F(PulseDucking, OthersGoToThirtyPercentAndBackOwnAreUntouched) {
    pid_t first = play_elsewhere(), second = play_elsewhere(), own = play_here();
    ASSERT_TRUE(playing({first, second, own}));
    ASSERT_TRUE(set_volume(first, raw(0.8)));
    // Left twice as loud as right (in the daemon's steps): the balance must survive.
    const auto left = raw_pulse_volume(0.5), right = left / 2;
    ASSERT_TRUE(set_volume(second, std::to_string(left) + " " + std::to_string(right)));

    on();
    EXPECT_NEAR(linear(first), 0.24, within_a_step);
    EXPECT_NEAR(linear(second), 0.15, within_a_step);
    auto lowered = streams().at(second).channels;
    ASSERT_EQ(lowered.size(), 2u);
    EXPECT_NEAR(static_cast<double>(lowered[1]) / lowered[0], 0.5, 0.001);
    EXPECT_EQ(streams().at(own).channels, (std::vector<std::uint32_t>{65536, 65536}));

    // The user turns the first player up meanwhile: that is theirs to keep.
    ASSERT_TRUE(set_volume(first, raw(0.5)));
    off();
    EXPECT_NEAR(linear(first), 0.5, within_a_step);
    auto restored = streams().at(second).channels;
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_NEAR(restored[0], left, 2.0);
    EXPECT_NEAR(restored[1], right, 2.0);
    EXPECT_EQ(streams().at(own).channels, (std::vector<std::uint32_t>{65536, 65536}));
}

TEST_F(PulseDucking, WatchdogAndExitPutTheSoundBack) {
    pid_t player = play_elsewhere();
    ASSERT_TRUE(playing({player}));
    on();
    const MonoTime at = clock.monotonic();
    EXPECT_FALSE(ducking_watchdog_tick(record, ports, at + 20s));
    EXPECT_NEAR(linear(player), 0.3, within_a_step);
    EXPECT_TRUE(ducking_watchdog_tick(record, ports, at + 25s));
    EXPECT_NEAR(linear(player), 1.0, within_a_step);

    // Quitting: restored however fresh the last request was.
    on();
    EXPECT_NEAR(linear(player), 0.3, within_a_step);
    restore_ducking_at_exit(record, ports);
    EXPECT_NEAR(linear(player), 1.0, within_a_step);
}

TEST_F(PulseDucking, NoPlaybackDeviceDoesNothing) {
    pid_t player = play_elsewhere();
    ASSERT_TRUE(playing({player}));
    ASSERT_TRUE(testing::PulseDaemon::run("pactl unload-module module-null-sink"));
    on();
    EXPECT_FALSE(record.slot.snapshot().state) << "a request that found no device counted";
}

// The daemon dies while others are lowered. Its streams die with it; players that come
// back are new streams. The state waits, untouched, until the daemon answers again, and
// then forgets what it cannot find; nothing hangs on the way.
TEST_F(PulseDucking, DaemonThatDiesMidWay) {
    pid_t player = play_elsewhere();
    ASSERT_TRUE(playing({player}));
    ASSERT_TRUE(set_volume(player, raw(0.8)));
    on();
    ASSERT_NEAR(linear(player), 0.24, within_a_step);
    const MonoTime at = clock.monotonic();

    pulse.stop(SIGKILL);
    off();
    EXPECT_FALSE(ducking_watchdog_tick(record, ports, at + 25s));
    auto kept = record.slot.snapshot().state;
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->ducked.size(), 1u) << "what was lowered was forgotten while nobody answered";
    EXPECT_EQ(kept->last_request, at);

    ASSERT_EQ(pulse.start(), "");
    pid_t again = play_elsewhere();
    ASSERT_TRUE(playing({again}));
    ASSERT_TRUE(set_volume(again, raw(0.24)));
    // The first round that reaches the daemon restores: the old stream is gone, and a new
    // one at the lowered level by chance is somebody else's.
    EXPECT_TRUE(ducking_watchdog_tick(record, ports, at + 30s));
    EXPECT_NEAR(linear(again), 0.24, within_a_step);
    auto after = record.slot.snapshot().state;
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->ducked.empty());
    EXPECT_FALSE(after->last_request);

    // And ducking works on the new daemon.
    on();
    EXPECT_NEAR(linear(again), 0.072, within_a_step);
    off();
    EXPECT_NEAR(linear(again), 0.24, within_a_step);
}

// A daemon that takes connections but never answers (stopped) fails the operation within
// the reply limit instead of holding the ducking lock for good.
TEST_F(PulseDucking, DaemonThatStopsAnsweringDoesNotHoldTheShell) {
    pid_t player = play_elsewhere();
    ASSERT_TRUE(playing({player}));
    on();
    ::kill(pulse.pid(), SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    restore_ducking_at_exit(record, ports);
    auto took = std::chrono::steady_clock::now() - started;
    ::kill(pulse.pid(), SIGCONT);
    EXPECT_LT(took, 10s) << "the exit restore waited on a daemon that did not answer";
    EXPECT_NEAR(linear(player), 0.3, within_a_step);
}

TEST(LinuxProcessTree, ReadsParentsFromProc) {
    LinuxProcessTree tree;
    EXPECT_EQ(tree.current_process_id(), static_cast<ProcessId>(::getpid()));
    auto parents = tree.snapshot();
    ASSERT_TRUE(parents);
    ASSERT_TRUE(parents->contains(tree.current_process_id()));
    EXPECT_EQ(parents->at(tree.current_process_id()), static_cast<ProcessId>(::getppid()));

    // The name field may hold blanks and parentheses; the parent follows the last ")".
    struct Case {
        std::string_view stat;
        std::optional<ProcessId> parent;
    };
    for (auto [stat, parent] : std::initializer_list<Case>{{"42 (bash) S 7 42 42 0 -1", 7},
                                                           {"42 (a b) c) R 1234 42", 1234},
                                                           {"42 ((sd-pam)) S 1 42", 1},
                                                           {"42 (x) S -1 42", std::nullopt},
                                                           {"42 (x) S", std::nullopt},
                                                           {"42 x S 1", std::nullopt},
                                                           {"", std::nullopt}}) {
        SCOPED_TRACE(stat);
        EXPECT_EQ(parent_from_stat(stat), parent);
    }
}

}  // namespace
}  // namespace vt
