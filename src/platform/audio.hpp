// Port: the sessions playing on the default playback device and their volumes. One
// operation opens the device, lists what plays there and sets volumes; nothing is kept
// between operations, so a change of the default device is followed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/process_tree.hpp"

namespace vt {

// One session as the device lists it. A field the device could not read is empty.
struct AudioSessionEntry {
    // The adapter's own key for this session within one opened device.
    std::uint64_t handle = 0;
    // The process that plays it; empty when the device cannot say.
    std::optional<ProcessId> process_id;
    // The session's identifier, stable for as long as the session lives.
    std::optional<std::string> instance_id;
    // Whether the session has a volume the shell may set at all.
    bool volume_control = false;
    // Linear volume, 1.0 being full (a sound server may allow more); empty when it cannot
    // be read.
    std::optional<float> master_volume;
};

// The default playback device, opened for one operation.
class AudioEndpoint {
public:
    virtual ~AudioEndpoint() = default;
    // Every session of the device as it is now, in the device's order.
    virtual std::vector<AudioSessionEntry> sessions() = 0;
    // The sessions named `instance_id` as they are now: what sessions() would list under
    // that name. A device that can look one session up overrides this, so that setting a
    // volume need not list every session again.
    virtual std::vector<AudioSessionEntry> sessions_named(std::string_view instance_id) {
        std::vector<AudioSessionEntry> named;
        for (auto& entry : sessions())
            if (entry.instance_id == instance_id) named.push_back(std::move(entry));
        return named;
    }
    // Sets the linear volume (0.0 to 1.0) of a session from the latest sessions() listing.
    [[nodiscard]] virtual Status set_master_volume(std::uint64_t handle, float level) = 0;
};

class AudioSessions {
public:
    virtual ~AudioSessions() = default;
    // Fails when there is no default playback device or it cannot be reached.
    [[nodiscard]] virtual Result<std::unique_ptr<AudioEndpoint>> open_default_endpoint() = 0;
};

}  // namespace vt
