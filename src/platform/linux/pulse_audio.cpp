/*
 * Lists the playing streams of the default playback device over a PulseAudio client connection and
 * sets their volume. open_default_endpoint connects, asks the server for the default sink's name,
 * then for that sink's index, and hands the connection to a PulseEndpoint. Each endpoint request
 * is sent with the event loop's lock held and is waited for by PulseConnection::run. Its callbacks
 * write into a Listing or answer struct on the caller's stack and signal the waiting thread.
 * sessions() records each listed stream's channel volumes, and set_master_volume builds on them,
 * so a handle works only after a listing has named it.
 */
#include "platform/linux/pulse_audio.hpp"

#include <pulse/pulseaudio.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vt {

namespace {

// The process id is read from the application process id property. Text that is missing, empty or
// not wholly a number, such as "1234x", gives none rather than a partial number.
std::optional<ProcessId> process_id_of(const pa_proplist* properties) {
    if (properties == nullptr) return std::nullopt;
    const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
    if (text == nullptr) return std::nullopt;
    std::string_view digits(text);
    ProcessId pid = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    return pid;
}

// One connection to the sound server with its own event thread. Every call below is made
// with the event thread's lock held (Locked), and every wait ends when the answer came, the
// connection failed or the reply limit passed; after a failed wait the connection is
// treated as gone.
class PulseConnection {
public:
    // The reply limit is in microseconds, the unit of pa_rtclock_now, to which wait adds it.
    explicit PulseConnection(pa_usec_t reply_limit) : reply_limit_(reply_limit) {}
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // The state callback is cleared before disconnecting, so the state changes of the teardown no
    // longer signal through this object. The loop is stopped only after its lock is released,
    // because stopping waits for the event thread to end.
    ~PulseConnection() {
        if (loop_ == nullptr) return;
        pa_threaded_mainloop_lock(loop_);
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    // Holds the event loop's lock for its scope; the connection's own calls assume this lock is
    // held.
    class Locked {
    public:
        explicit Locked(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Locked() { pa_threaded_mainloop_unlock(loop_); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // The loop must be running before the context is made, and the context is made under the lock,
    // so callbacks cannot run against a half-built connection. A failure leaves loop_ set, and the
    // destructor then frees what was made.
    [[nodiscard]] Status connect(const std::string& client_name) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return fail("no sound server event loop");
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
            return fail("the sound server event loop could not start");
        }
        Locked held(*this);
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, client_name.c_str());
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_),
                                                client_name.c_str(), properties);
        pa_proplist_free(properties);
        if (context_ == nullptr) return fail("no sound server context");
        pa_context_set_state_callback(context_, &PulseConnection::on_state, this);
        // Never start a sound server of our own: no server means no sound to lower.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return fail("no sound server");
        // A context that fails or ends stops the wait through alive(), so a refused connection
        // fails at once instead of after the reply limit.
        if (!wait([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }))
            return fail("the sound server did not accept the connection");
        return ok();
    }

    // Runs an operation started by `start` (given the callback's user data) to its end.
    bool run(pa_operation* operation) {
        if (operation == nullptr) {
            gone_ = true;
            return false;
        }
        bool done =
            wait([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!done) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return done;
    }

    // Wakes the thread blocked in wait; every callback ends with this.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    pa_context* context() { return context_; }
    bool gone() const { return gone_; }

private:
    // pa_threaded_mainloop_wait releases the lock while blocked, which lets the event thread run
    // callbacks. Any unfinished wait, whether from a timeout or a failed context, sets gone_, and
    // every later wait then returns false without sending anything.
    template <class Done>
    bool wait(Done done) {
        if (gone_) return false;
        timed_out_ = false;
        pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + reply_limit_,
                                                     &PulseConnection::on_timeout, this);
        while (!done() && !timed_out_ && alive()) pa_threaded_mainloop_wait(loop_);
        if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        bool finished = done();
        if (!finished) gone_ = true;
        return finished;
    }
    bool alive() {
        auto state = pa_context_get_state(context_);
        return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
    }

    // Every state change wakes the waiter, which checks the state again.
    static void on_state(pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }
    static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* connection = static_cast<PulseConnection*>(self);
        connection->timed_out_ = true;
        connection->signal();
    }

    pa_usec_t reply_limit_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool timed_out_ = false;
    bool gone_ = false;
};

// Callback data of one listing: the callback appends, the last call signals the end.
template <class Item>
struct Listing {
    PulseConnection* connection;
    std::vector<Item> items;
    bool failed = false;
};

// Owns one connection and the index of the sink that was the default when it was opened. Only
// streams playing on that sink are seen.
class PulseEndpoint final : public AudioEndpoint {
public:
    PulseEndpoint(std::unique_ptr<PulseConnection> connection, std::uint32_t sink)
        : connection_(std::move(connection)), sink_(sink) {}

    // volumes_ is cleared first, so a handle from an earlier listing that is not listed again is
    // refused by set_master_volume. If the listing fails, the result is empty and no handle is
    // known.
    std::vector<AudioSessionEntry> sessions() override {
        PulseConnection::Locked held(*connection_);
        volumes_.clear();
        std::vector<AudioSessionEntry> listed;

        Listing<Stream> streams{connection_.get(), {}};
        StreamsWanted wanted{&streams, sink_};
        if (!connection_->run(
                pa_context_get_sink_input_info_list(connection_->context(), &on_stream, &wanted)))
            return listed;
        if (streams.failed) return listed;

        // The process of a stream is named by the stream or else by its client; the
        // clients are asked only when a stream does not say.
        std::unordered_map<std::uint32_t, std::optional<ProcessId>> client_process;
        // The client list is asked for only when some stream lacks a process id but names a
        // client, which saves a round trip in the common case.
        bool ask_clients = false;
        for (const auto& stream : streams.items)
            ask_clients = ask_clients || (!stream.process && stream.client != PA_INVALID_INDEX);
        if (ask_clients) {
            using ClientListing = Listing<std::pair<std::uint32_t, std::optional<ProcessId>>>;
            ClientListing clients{connection_.get(), {}};
            if (!connection_->run(pa_context_get_client_info_list(
                    connection_->context(),
                    [](pa_context*, const pa_client_info* info, int eol, void* raw) {
                        auto* listing = static_cast<ClientListing*>(raw);
                        if (eol < 0) listing->failed = true;
                        if (info != nullptr)
                            listing->items.emplace_back(info->index, process_id_of(info->proplist));
                        listing->connection->signal();
                    },
                    &clients)))
                return listed;
            // If the client list names an index twice, insert keeps the first answer.
            client_process.insert(clients.items.begin(), clients.items.end());
        }

        for (const auto& stream : streams.items) {
            std::optional<ProcessId> process = stream.process;
            if (!process && stream.client != PA_INVALID_INDEX) {
                if (auto client = client_process.find(stream.client);
                    client != client_process.end())
                    process = client->second;
            }
            listed.push_back(entry_of(stream, process));
        }
        return listed;
    }

    // A name is "<process>/<stream index>": the one stream it can name is asked for alone.
    std::vector<AudioSessionEntry> sessions_named(std::string_view instance_id) override {
        std::vector<AudioSessionEntry> named;
        auto slash = instance_id.find('/');
        if (slash == std::string_view::npos) return named;
        std::string_view digits = instance_id.substr(slash + 1);
        std::uint32_t index = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
            return named;

        PulseConnection::Locked held(*connection_);
        Listing<Stream> streams{connection_.get(), {}};
        StreamsWanted wanted{&streams, sink_};
        // A stream that has ended is answered with an error and no stream: nothing named.
        if (!connection_->run(pa_context_get_sink_input_info(connection_->context(), index,
                                                             &on_stream, &wanted)) ||
            streams.items.empty())
            return named;
        const Stream& stream = streams.items.front();
        std::optional<ProcessId> process = stream.process;
        if (!process && stream.client != PA_INVALID_INDEX) {
            using ClientAnswer = Listing<std::optional<ProcessId>>;
            ClientAnswer client{connection_.get(), {}};
            if (!connection_->run(pa_context_get_client_info(
                    connection_->context(), stream.client,
                    [](pa_context*, const pa_client_info* info, int, void* raw) {
                        auto* answer = static_cast<ClientAnswer*>(raw);
                        if (info != nullptr) answer->items.push_back(process_id_of(info->proplist));
                        answer->connection->signal();
                    },
                    &client)))
                return named;
            // A client that has ended answers with no info, so the stream keeps no process id and,
            // by the name check below, yields nothing.
            if (!client.items.empty()) process = client.items.front();
        }
        AudioSessionEntry entry = entry_of(stream, process);
        if (entry.instance_id == instance_id) named.push_back(std::move(entry));
        return named;
    }

    // The handle must be the index of a stream named by the last sessions() call. pa_cvolume_scale
    // sets the loudest channel to the level and keeps the other channels in proportion to it.
    Status set_master_volume(std::uint64_t handle, float level) override {
        PulseConnection::Locked held(*connection_);
        auto known = volumes_.find(handle);
        if (known == volumes_.end()) return fail("no such stream");
        pa_cvolume volume = known->second;
        // Every channel scaled alike: the loudest becomes the level, the balance stays.
        pa_cvolume_scale(&volume, pa_sw_volume_from_linear(static_cast<double>(level)));
        struct Outcome {
            PulseConnection* connection;
            bool success = false;
        } outcome{connection_.get()};
        if (!connection_->run(pa_context_set_sink_input_volume(
                connection_->context(), static_cast<std::uint32_t>(handle), &volume,
                [](pa_context*, int success, void* data) {
                    auto* o = static_cast<Outcome*>(data);
                    o->success = success != 0;
                    o->connection->signal();
                },
                &outcome)))
            return fail("the sound server did not answer");
        // Only after the server has answered is the callback's success flag meaningful; a refusal
        // still leaves the connection usable.
        if (!outcome.success) return fail("the sound server refused the volume");
        return ok();
    }

private:
    // The stream is volume-controllable only when it has a volume and that volume is writable.
    struct Stream {
        std::uint32_t index;
        std::uint32_t client;
        std::optional<ProcessId> process;
        bool volume_control;
        pa_cvolume volume;
    };
    struct StreamsWanted {
        Listing<Stream>* listing;
        std::uint32_t sink;
    };
    // Takes the streams of the endpoint's sink, for a listing and for a single stream alike.
    static void on_stream(pa_context*, const pa_sink_input_info* info, int eol, void* raw) {
        auto* wanted = static_cast<StreamsWanted*>(raw);
        if (eol < 0) wanted->listing->failed = true;
        if (info != nullptr && info->sink == wanted->sink)
            wanted->listing->items.push_back(
                {info->index, info->client, process_id_of(info->proplist),
                 info->has_volume && info->volume_writable, info->volume});
        wanted->listing->connection->signal();
    }

    // The handle is the stream index. A stream with no known process id gets an empty instance_id,
    // which no name passed to sessions_named can match. A valid channel volume becomes the linear
    // value of its loudest channel and is also kept as the base for set_master_volume.
    AudioSessionEntry entry_of(const Stream& stream, std::optional<ProcessId> process) {
        AudioSessionEntry entry;
        entry.handle = stream.index;
        entry.process_id = process;
        // Stream indexes start again at 0 when the server restarts; with the process in the
        // name an old name cannot pass for another application's new stream.
        if (process)
            entry.instance_id = std::to_string(*process) + "/" + std::to_string(stream.index);
        entry.volume_control = stream.volume_control;
        if (pa_cvolume_valid(&stream.volume) != 0) {
            entry.master_volume =
                static_cast<float>(pa_sw_volume_to_linear(pa_cvolume_max(&stream.volume)));
            volumes_.insert_or_assign(stream.index, stream.volume);
        }
        return entry;
    }

    std::unique_ptr<PulseConnection> connection_;
    std::uint32_t sink_;
    // Each stream's channel volumes as last listed, the base for keeping its balance.
    std::unordered_map<std::uint64_t, pa_cvolume> volumes_;
};

}  // namespace

PulseAudioSessions::PulseAudioSessions(std::string client_name,
                                       std::chrono::milliseconds reply_limit)
    : client_name_(std::move(client_name)), reply_limit_(reply_limit) {}

// held is declared after connection, so on an early return the lock is released before the
// connection's destructor takes the lock again. On success the lock ends on the loop that the
// endpoint now owns.
Result<std::unique_ptr<AudioEndpoint>> PulseAudioSessions::open_default_endpoint() {
    // The milliseconds limit becomes microseconds, so the default of two seconds becomes
    // 2,000,000.
    auto connection = std::make_unique<PulseConnection>(
        static_cast<pa_usec_t>(std::chrono::microseconds(reply_limit_).count()));
    if (auto connected = connection->connect(client_name_); !connected)
        return fail(connected.error());

    PulseConnection::Locked held(*connection);
    struct Server {
        PulseConnection* connection;
        std::string default_sink;
    } server{connection.get(), {}};
    if (!connection->run(pa_context_get_server_info(
            connection->context(),
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* s = static_cast<Server*>(data);
                if (info != nullptr && info->default_sink_name != nullptr)
                    s->default_sink = info->default_sink_name;
                s->connection->signal();
            },
            &server)))
        return fail("the sound server did not answer");
    // A server with no default sink name ends the open here, before any lookup by an empty name.
    if (server.default_sink.empty()) return fail("no default playback device");

    struct Sink {
        PulseConnection* connection;
        std::optional<std::uint32_t> index;
    } sink{connection.get(), {}};
    if (!connection->run(pa_context_get_sink_info_by_name(
            connection->context(), server.default_sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int, void* data) {
                auto* s = static_cast<Sink*>(data);
                if (info != nullptr) s->index = info->index;
                s->connection->signal();
            },
            &sink)))
        return fail("the sound server did not answer");
    // The sink may be gone between the two questions; the lookup then returns no info and the open
    // fails here.
    if (!sink.index) return fail("no default playback device");
    // The endpoint takes the connection over; the lock held here ends with this scope.
    return std::unique_ptr<AudioEndpoint>(
        std::make_unique<PulseEndpoint>(std::move(connection), *sink.index));
}

}  // namespace vt
