/*
 * The sim playback device keeps every session in one vector of optional entries behind a single
 * mutex. The test adds, ends and changes sessions through SimAudio, while each SimEndpoint from
 * open_default_endpoint reads and changes that same vector through a reference, so a SimAudio must
 * outlive its endpoints. Successful volume sets are appended to a log in order.
 */
#include "platform/sim/sim_audio.hpp"

#include <utility>

namespace vt::sim {

class SimEndpoint final : public AudioEndpoint {
public:
    explicit SimEndpoint(SimAudio& audio) : audio_(audio) {}

    std::vector<AudioSessionEntry> sessions() override {
        std::lock_guard<std::mutex> held(audio_.mutex_);
        std::vector<AudioSessionEntry> listed;
        // A session's handle is its index in sessions_; ended sessions are reset, not erased, so
        // handles stay stable: play A (0), play B (1), end(0) lists only B, still with handle 1.
        for (std::size_t place = 0; place < audio_.sessions_.size(); ++place) {
            const auto& session = audio_.sessions_[place];
            if (!session) continue;
            AudioSessionEntry entry;
            entry.handle = place;
            entry.process_id = session->process_id;
            entry.instance_id = session->instance_id;
            entry.volume_control = session->volume_control;
            // An unreadable volume leaves master_volume at its default.
            if (session->volume_readable) entry.master_volume = session->volume;
            listed.push_back(std::move(entry));
        }
        return listed;
    }

    Status set_master_volume(std::uint64_t handle, float level) override {
        std::lock_guard<std::mutex> held(audio_.mutex_);
        if (handle >= audio_.sessions_.size() || !audio_.sessions_[handle])
            return fail("no such session");
        auto& session = *audio_.sessions_[handle];
        // A refused or unknown session neither changes the volume nor adds to the log.
        if (session.refuse_set || !session.volume_control) return fail("volume refused");
        session.volume = level;
        // A session without an instance id is logged with an empty id.
        audio_.sets_.push_back({session.instance_id.value_or(""), level});
        return ok();
    }

private:
    SimAudio& audio_;
};

Result<std::unique_ptr<AudioEndpoint>> SimAudio::open_default_endpoint() {
    // Called before taking the lock, so the callback may call play or end without deadlocking on
    // the non-recursive mutex.
    if (on_open) on_open();
    std::lock_guard<std::mutex> held(mutex_);
    // Failed opens are counted too.
    ++opened_;
    if (fail_open) return fail("no playback device");
    return std::make_unique<SimEndpoint>(*this);
}

std::size_t SimAudio::play(SimAudioSession session) {
    std::lock_guard<std::mutex> held(mutex_);
    sessions_.emplace_back(std::move(session));
    return sessions_.size() - 1;
}

void SimAudio::end(std::size_t place) {
    std::lock_guard<std::mutex> held(mutex_);
    // at() throws for a place never handed out; reset keeps the slot so later places stay valid,
    // but volume() and set_volume() on it then throw from value().
    sessions_.at(place).reset();
}

void SimAudio::set_volume(std::size_t place, float volume) {
    std::lock_guard<std::mutex> held(mutex_);
    sessions_.at(place).value().volume = volume;
}

float SimAudio::volume(std::size_t place) {
    std::lock_guard<std::mutex> held(mutex_);
    return sessions_.at(place).value().volume;
}

std::vector<SimVolumeSet> SimAudio::volume_sets() {
    std::lock_guard<std::mutex> held(mutex_);
    return sets_;
}

int SimAudio::opened() {
    std::lock_guard<std::mutex> held(mutex_);
    return opened_;
}

}  // namespace vt::sim
