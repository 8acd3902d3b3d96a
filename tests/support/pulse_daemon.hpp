// Test support: a private PulseAudio daemon with one null sink (the default) and a socket
// in a folder of the test's own, plus players: paplay of a long silent WAV (asking for the
// 50 ms latency of a desktop application rather than paplay's 2 s), either in
// another process tree or as a child of the calling process. The environment of the
// calling process is pointed at the folder, so neither the daemon, pactl, the players nor
// the client library read the user's configuration. Everything started is stopped with
// the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace vt::testing {

// What the daemon says about one stream, read with pactl, apart from the shell's adapter.
struct PulseStream {
    std::uint32_t index = 0;
    std::vector<std::uint32_t> channels;  // raw volumes, 65536 = 100 %

    // The loudest channel as a linear factor (the daemon's volumes are cubic).
    double linear() const {
        std::uint32_t loudest = 0;
        for (auto c : channels) loudest = std::max(loudest, c);
        return std::pow(loudest / 65536.0, 3.0);
    }
};

// The raw volume whose linear value is `linear`.
inline std::uint32_t raw_pulse_volume(double linear) {
    return static_cast<std::uint32_t>(std::lround(std::cbrt(linear) * 65536.0));
}

class PulseDaemon {
public:
    explicit PulseDaemon(std::filesystem::path folder) : folder_(std::move(folder)) {
        for (const char* sub : {"config", "run"})
            std::filesystem::create_directories(folder_ / sub);
        ::setenv("HOME", folder_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + (folder_ / "native").string()).c_str(), 1);
        ::setenv("PULSE_COOKIE", (folder_ / "cookie").c_str(), 1);
        ::setenv("PULSE_CLIENTCONFIG", (folder_ / "client.conf").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        std::ofstream(folder_ / "client.conf") << "autospawn = no\n";
        std::ofstream(folder_ / "daemon.pa")
            << "load-module module-null-sink sink_name=ducking_test\n"
            << "load-module module-native-protocol-unix auth-anonymous=1 socket="
            << (folder_ / "native").string() << "\n"
            << "set-default-sink ducking_test\n";
        write_silence_wav(folder_ / "silence.wav", 120);
    }
    ~PulseDaemon() {
        for (pid_t pid : players_) ::kill(pid, SIGTERM);
        for (pid_t pid : children_) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        stop(SIGTERM);
    }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Starts the daemon and waits until it answers. Empty when it runs; otherwise why not.
    std::string start() {
        daemon_ = spawn(
            {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disable-shm=yes", "--log-target=stderr", "-F", (folder_ / "daemon.pa").string()},
            (folder_ / "daemon.log").string());
        if (daemon_ < 0) {
            not_installed_ = true;
            return "pulseaudio cannot be started here";
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (run("pactl info")) return {};
            if (::waitpid(daemon_, nullptr, WNOHANG) == daemon_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "the test's pulseaudio did not come up; see " + (folder_ / "daemon.log").string();
    }
    void stop(int signal) {
        if (daemon_ <= 0) return;
        ::kill(daemon_, signal);
        ::waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }
    pid_t pid() const { return daemon_; }
    bool not_installed() const { return not_installed_; }

    // A player in another process tree: started through a shell that leaves at once, so
    // the player is nobody's child here.
    pid_t play_elsewhere() {
        auto pid = output_of("sh -c 'paplay --latency-msec=50 " +
                             (folder_ / "silence.wav").string() + " >/dev/null 2>&1 & echo $!'");
        if (!pid) return -1;
        players_.push_back(static_cast<pid_t>(std::stoi(*pid)));
        return players_.back();
    }
    // A player the calling process starts itself.
    pid_t play_here() {
        pid_t pid = spawn({"paplay", "--latency-msec=50", (folder_ / "silence.wav").string()},
                          (folder_ / "player.log").string());
        if (pid > 0) children_.push_back(pid);
        return pid;
    }

    std::map<pid_t, PulseStream> streams() {
        std::map<pid_t, PulseStream> by_process;
        auto text = output_of("pactl -f json list sink-inputs");
        if (!text) return by_process;
        auto inputs = nlohmann::json::parse(*text, nullptr, false);
        if (!inputs.is_array()) return by_process;
        for (const auto& input : inputs) {
            PulseStream stream;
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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = streams();
            bool all = true;
            for (pid_t pid : pids) all = all && now.contains(pid);
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // pactl's volume arguments for the stream of that process ("52428", "80% 40%").
    bool set_volume(pid_t pid, const std::string& volumes) {
        auto now = streams();
        auto stream = now.find(pid);
        if (stream == now.end()) return false;
        return run("pactl set-sink-input-volume " + std::to_string(stream->second.index) + " " +
                   volumes);
    }

    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    static std::optional<std::string> output_of(const std::string& command) {
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return std::nullopt;
        std::string text;
        char buffer[4096];
        while (auto got = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, got);
        if (::pclose(pipe) != 0) return std::nullopt;
        return text;
    }

private:
    static pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0 ? pid : -1;
    }

    // Two channels of silence, 8-bit, at the daemon's own rate so that nothing is resampled:
    // long enough to play through any test.
    static void write_silence_wav(const std::filesystem::path& path, int seconds) {
        const std::uint32_t rate = 44100, channels = 2;
        const std::uint32_t data = rate * channels * static_cast<std::uint32_t>(seconds);
        std::string header = "RIFF";
        auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        };
        auto u16 = [&](std::uint32_t v) {
            header.push_back(static_cast<char>(v & 0xff));
            header.push_back(static_cast<char>((v >> 8) & 0xff));
        };
        u32(36 + data);
        header += "WAVEfmt ";
        u32(16);
        u16(1);  // PCM
        u16(channels);
        u32(rate);
        u32(rate * channels);  // bytes per second
        u16(channels);         // bytes per frame
        u16(8);                // bits per sample
        header += "data";
        u32(data);
        std::ofstream out(path, std::ios::binary);
        out << header << std::string(data, '\x80');
    }

    std::filesystem::path folder_;
    pid_t daemon_ = -1;
    bool not_installed_ = false;
    std::vector<pid_t> players_;   // in other process trees
    std::vector<pid_t> children_;  // ours
};

}  // namespace vt::testing
