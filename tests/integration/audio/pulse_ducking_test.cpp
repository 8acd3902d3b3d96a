// Ducking over a real PulseAudio daemon that the test starts with a null sink and a socket
// of its own: players in other process trees are lowered and put back, a player the test
// process started (standing for the shell's web engine) is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "platform/linux/linux_process_tree.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "presence/ducking.hpp"
#include "support/temp_folder.hpp"

extern char** environ;

namespace vt {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// What the daemon says about one stream, read with pactl, apart from the adapter.
struct Stream {
    std::uint32_t index = 0;
    std::vector<std::uint32_t> channels;  // raw PulseAudio volumes, 65536 = 100 %

    double linear() const {
        std::uint32_t loudest = 0;
        for (auto c : channels) loudest = std::max(loudest, c);
        return std::pow(loudest / 65536.0, 3.0);
    }
};

// The raw volume whose linear value is `linear` (PulseAudio's volumes are cubic).
std::uint32_t raw_volume(double linear) {
    return static_cast<std::uint32_t>(std::lround(std::cbrt(linear) * 65536.0));
}

std::optional<std::string> output_of(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (auto got = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, got);
    if (::pclose(pipe) != 0) return std::nullopt;
    return text;
}

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Two channels of silence, 8-bit, 8 kHz: long enough to play through any test.
void write_silence_wav(const std::filesystem::path& path, int seconds) {
    const std::uint32_t rate = 8000, channels = 2,
                        frames = rate * static_cast<std::uint32_t>(seconds);
    const std::uint32_t data = frames * channels;
    std::string header = "RIFF";
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](std::uint16_t v) {
        header.push_back(static_cast<char>(v & 0xff));
        header.push_back(static_cast<char>(v >> 8));
    };
    u32(36 + data);
    header += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<std::uint16_t>(channels));
    u32(rate);
    u32(rate * channels);
    u16(static_cast<std::uint16_t>(channels));
    u16(8);
    header += "data";
    u32(data);
    std::ofstream out(path, std::ios::binary);
    out << header << std::string(data, '\x80');
}

class PulseDucking : public ::testing::Test {
protected:
    void SetUp() override {
        // Everything the daemon, pactl, the players and the adapter read is in the folder.
        for (const char* sub : {"config", "run"}) std::filesystem::create_directories(folder / sub);
        ::setenv("HOME", folder.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + (folder / "native").string()).c_str(), 1);
        ::setenv("PULSE_COOKIE", (folder / "cookie").c_str(), 1);
        ::setenv("PULSE_CLIENTCONFIG", (folder / "client.conf").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        testing::write_bytes(folder / "client.conf", "autospawn = no\n");
        testing::write_bytes(folder / "daemon.pa",
                             "load-module module-null-sink sink_name=ducking_test\n"
                             "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                                 (folder / "native").string() +
                                 "\n"
                                 "set-default-sink ducking_test\n");
        write_silence_wav(folder / "silence.wav", 120);
        start_daemon();
    }

    void TearDown() override {
        for (pid_t pid : players) ::kill(pid, SIGTERM);
        for (pid_t pid : own_players) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        stop_daemon(SIGTERM);
    }

    void start_daemon() {
        daemon = spawn(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=stderr", "-F", (folder / "daemon.pa").string()},
            (folder / "daemon.log").string());
        if (daemon < 0) GTEST_SKIP() << "pulseaudio cannot be started here";
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (audio.open_default_endpoint()) return;
            if (::waitpid(daemon, nullptr, WNOHANG) == daemon) break;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the test's pulseaudio did not come up; see " << (folder / "daemon.log");
    }
    void stop_daemon(int signal) {
        if (daemon <= 0) return;
        ::kill(daemon, signal);
        ::waitpid(daemon, nullptr, 0);
        daemon = -1;
    }

    // A player in another process tree: started through a shell that leaves at once, so
    // the player is nobody's child here.
    pid_t play_elsewhere() {
        auto pid = output_of("sh -c 'paplay " + (folder / "silence.wav").string() +
                             " >/dev/null 2>&1 & echo $!'");
        if (!pid) return -1;
        players.push_back(static_cast<pid_t>(std::stoi(*pid)));
        return players.back();
    }
    // A player the test process starts itself, as the shell starts its web engine.
    pid_t play_here() {
        pid_t pid =
            spawn({"paplay", (folder / "silence.wav").string()}, (folder / "player.log").string());
        if (pid > 0) own_players.push_back(pid);
        return pid;
    }

    std::map<pid_t, Stream> streams() {
        std::map<pid_t, Stream> by_process;
        auto text = output_of("pactl -f json list sink-inputs");
        if (!text) return by_process;
        for (const auto& input : nlohmann::json::parse(*text)) {
            Stream stream;
            stream.index = input.at("index").get<std::uint32_t>();
            for (const auto& [name, channel] : input.at("volume").items())
                stream.channels.push_back(channel.at("value").get<std::uint32_t>());
            auto pid = input.at("properties").value("application.process.id", "0");
            by_process[static_cast<pid_t>(std::stoi(pid))] = stream;
        }
        return by_process;
    }
    // Waits until each of the processes plays a stream.
    bool playing(const std::vector<pid_t>& pids) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = streams();
            bool all = true;
            for (pid_t pid : pids) all = all && now.contains(pid);
            if (all) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool set_volume(pid_t pid, const std::string& volumes) {
        return run("pactl set-sink-input-volume " + std::to_string(streams().at(pid).index) + " " +
                   volumes);
    }
    double linear(pid_t pid) { return streams().at(pid).linear(); }

    void on() { apply_ducking_request(record, ports, true); }
    void off() { apply_ducking_request(record, ports, false); }

    TempFolder folder;
    pid_t daemon = -1;
    std::vector<pid_t> players;
    std::vector<pid_t> own_players;
    PulseAudioSessions audio{"Vellumtide Talk tests", 1s};
    LinuxProcessTree processes;
    ManualClock clock;
    DuckingRecord record;
    DuckingPorts ports{audio, processes, clock};
};

// The daemon keeps volumes as cubic 16-bit steps; what comes back is within a step.
constexpr double close = 0.002;

TEST_F(PulseDucking, OthersGoToThirtyPercentAndBackOwnAreUntouched) {
    pid_t first = play_elsewhere(), second = play_elsewhere(), own = play_here();
    ASSERT_TRUE(playing({first, second, own}));
    ASSERT_TRUE(set_volume(first, std::to_string(raw_volume(0.8))));
    // Left twice as loud as right (in the daemon's steps): the balance must survive.
    const auto left = raw_volume(0.5), right = left / 2;
    ASSERT_TRUE(set_volume(second, std::to_string(left) + " " + std::to_string(right)));

    on();
    EXPECT_NEAR(linear(first), 0.24, close);
    EXPECT_NEAR(linear(second), 0.15, close);
    auto lowered = streams().at(second).channels;
    ASSERT_EQ(lowered.size(), 2u);
    EXPECT_NEAR(static_cast<double>(lowered[1]) / lowered[0], 0.5, 0.001);
    EXPECT_EQ(streams().at(own).channels, (std::vector<std::uint32_t>{65536, 65536}));

    // The user turns the first player up meanwhile: that is theirs to keep.
    ASSERT_TRUE(set_volume(first, std::to_string(raw_volume(0.5))));
    off();
    EXPECT_NEAR(linear(first), 0.5, close);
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
    EXPECT_NEAR(linear(player), 0.3, close);
    EXPECT_TRUE(ducking_watchdog_tick(record, ports, at + 25s));
    EXPECT_NEAR(linear(player), 1.0, close);

    // Quitting: restored however fresh the last request was.
    on();
    EXPECT_NEAR(linear(player), 0.3, close);
    restore_ducking_at_exit(record, ports);
    EXPECT_NEAR(linear(player), 1.0, close);
}

TEST_F(PulseDucking, NoPlaybackDeviceDoesNothing) {
    pid_t player = play_elsewhere();
    ASSERT_TRUE(playing({player}));
    ASSERT_TRUE(run("pactl unload-module module-null-sink"));
    on();
    EXPECT_FALSE(record.slot.snapshot().state) << "a request that found no device counted";
}

// The daemon dies while others are lowered. Its streams die with it; players that come
// back are new streams. The state waits, untouched, until the daemon answers again, and
// then forgets what it cannot find; nothing hangs on the way.
TEST_F(PulseDucking, DaemonThatDiesMidWay) {
    pid_t player = play_elsewhere();
    ASSERT_TRUE(playing({player}));
    ASSERT_TRUE(set_volume(player, std::to_string(raw_volume(0.8))));
    on();
    ASSERT_NEAR(linear(player), 0.24, close);
    const MonoTime at = clock.monotonic();

    stop_daemon(SIGKILL);
    off();
    EXPECT_FALSE(ducking_watchdog_tick(record, ports, at + 25s));
    auto kept = record.slot.snapshot().state;
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->ducked.size(), 1u) << "what was lowered was forgotten while nobody answered";
    EXPECT_EQ(kept->last_request, at);

    start_daemon();
    pid_t again = play_elsewhere();
    ASSERT_TRUE(playing({again}));
    ASSERT_TRUE(set_volume(again, std::to_string(raw_volume(0.24))));
    // The first round that reaches the daemon restores: the old stream is gone, and a new
    // one at the lowered level by chance is somebody else's.
    EXPECT_TRUE(ducking_watchdog_tick(record, ports, at + 30s));
    EXPECT_NEAR(linear(again), 0.24, close);
    auto after = record.slot.snapshot().state;
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->ducked.empty());
    EXPECT_FALSE(after->last_request);

    // And ducking works on the new daemon.
    on();
    EXPECT_NEAR(linear(again), 0.072, close);
    off();
    EXPECT_NEAR(linear(again), 0.24, close);
}

// A daemon that takes connections but never answers (stopped) fails the operation within
// the reply limit instead of holding the ducking lock for good.
TEST_F(PulseDucking, DaemonThatStopsAnsweringDoesNotHoldTheShell) {
    pid_t player = play_elsewhere();
    ASSERT_TRUE(playing({player}));
    on();
    ::kill(daemon, SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    restore_ducking_at_exit(record, ports);
    auto took = std::chrono::steady_clock::now() - started;
    ::kill(daemon, SIGCONT);
    EXPECT_LT(took, 10s) << "the exit restore waited on a daemon that did not answer";
    EXPECT_NEAR(linear(player), 0.3, close);
}

}  // namespace
}  // namespace vt
