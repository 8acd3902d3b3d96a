// Linux adapter: the playback sessions through the PulseAudio client API (PipeWire serves
// the same protocol through pipewire-pulse). A session is a sink input (a playing stream)
// of the default sink; its volume is the loudest of its channels, set by scaling all of
// them so the balance stays. Each operation opens a connection of its own and reads the
// default sink afresh, so a new default device and a restarted sound server are simply
// followed; nothing is held between operations.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio.hpp"

namespace vt {

class PulseAudioSessions final : public AudioSessions {
public:
    // `client_name` is how the sound server lists the shell's connection. Every round trip
    // to the server waits at most `reply_limit`; a server that does not answer in time
    // fails the operation instead of holding it.
    explicit PulseAudioSessions(std::string client_name,
                                std::chrono::milliseconds reply_limit = std::chrono::seconds(2));

    [[nodiscard]] Result<std::unique_ptr<AudioEndpoint>> open_default_endpoint() override;

private:
    std::string client_name_;
    std::chrono::milliseconds reply_limit_;
};

}  // namespace vt
