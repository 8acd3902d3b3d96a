// Sim: a playback device whose sessions the test lists and changes, which records every
// volume the core sets, and a process tree the test draws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/process_tree.hpp"

namespace vt::sim {

struct SimAudioSession {
    std::optional<ProcessId> process_id;
    std::optional<std::string> instance_id;
    bool volume_control = true;
    bool volume_readable = true;
    float volume = 1.0f;
    bool refuse_set = false;  // setting its volume fails
};

// A volume the core set, in order.
struct SimVolumeSet {
    std::string instance_id;
    float level = 0.0f;
};

class SimAudio final : public AudioSessions {
public:
    [[nodiscard]] Result<std::unique_ptr<AudioEndpoint>> open_default_endpoint() override;

    // Adds a session playing on the device; returns its place for volume() and friends.
    std::size_t play(SimAudioSession session);
    // The session ends: it is no longer listed.
    void end(std::size_t place);
    // Someone other than the shell (the user, the application) sets the volume.
    void set_volume(std::size_t place, float volume);
    float volume(std::size_t place);
    std::vector<SimVolumeSet> volume_sets();
    int opened();

    // The device cannot be opened (no playback device, the sound server is away).
    bool fail_open = false;
    // Runs at every open, before it succeeds or fails, outside the sim's lock.
    std::function<void()> on_open;

private:
    friend class SimEndpoint;
    std::mutex mutex_;
    std::vector<std::optional<SimAudioSession>> sessions_;  // ended ones stay empty
    std::vector<SimVolumeSet> sets_;
    int opened_ = 0;
};

class SimProcessTree final : public ProcessTree {
public:
    std::optional<ProcessParents> snapshot() override {
        std::lock_guard<std::mutex> held(mutex_);
        if (fail_snapshot) return std::nullopt;
        return parents;
    }
    ProcessId current_process_id() override { return self; }

    void set_parent(ProcessId child, ProcessId parent) {
        std::lock_guard<std::mutex> held(mutex_);
        parents[child] = parent;
    }

    ProcessParents parents;
    ProcessId self = 100;
    bool fail_snapshot = false;

private:
    std::mutex mutex_;
};

}  // namespace vt::sim
