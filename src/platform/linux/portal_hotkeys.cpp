#include "platform/linux/portal_hotkeys.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/linux/own_bus_connection.hpp"
#include "platform/linux/portal_triggers.hpp"

namespace vt {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr const char* session_interface = "org.freedesktop.portal.Session";
constexpr const char* registry_interface = "org.freedesktop.host.portal.Registry";
// The keys wait for the registration: a portal that does not answer it must not hold them
// back for long.
constexpr int registry_timeout_ms = 1000;
// The portal may show a dialog before it answers: the answer comes as a signal, so the
// method call itself only has to reach the service.
constexpr int call_timeout_ms = 25000;

std::string_view purpose_id(ShortcutPurpose purpose) {
    return purpose == ShortcutPurpose::talk ? "talk" : "pause";
}

// ":1.42" -> "1_42", as the portal writes the caller into its handles.
std::string sender_element(const char* unique_name) {
    std::string element = unique_name != nullptr ? unique_name : "";
    if (element.starts_with(':')) element.erase(0, 1);
    std::replace(element.begin(), element.end(), '.', '_');
    return element;
}

struct Entry {
    Shortcut shortcut;
    std::string id;
    ShortcutPurpose purpose = ShortcutPurpose::talk;
    std::optional<std::string> asked_trigger;
    BindingState state = BindingState::pending;
    std::string trigger;
    bool changed = false;
};

struct Pressed {
    std::string id;
    Shortcut shortcut;
};

struct Report {
    Shortcut shortcut;
    KeyTransition transition;
};

// The shortcuts a bind asks for: id and preferred trigger.
using AskedSet = std::vector<std::pair<std::string, std::optional<std::string>>>;

}  // namespace

struct PortalGlobalHotkeys::State {
    PortalHotkeysOptions options;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    // Only on the thread.
    GDBusConnection* connection = nullptr;
    guint name_watch = 0;
    std::vector<guint> signal_subscriptions;
    std::string portal_owner;  // the portal's unique name; empty while it is away
    std::string session;       // the session of the current set; empty when none
    // What the session's bind asked for; none until the bind has gone out.
    std::optional<AskedSet> asked;
    // The desktop answered the session's bind (or its making failed).
    bool answered = false;
    std::vector<guint> response_subscriptions;
    unsigned generation = 0;
    unsigned token_counter = 0;

    mutable std::mutex mutex;
    std::vector<Entry> entries;
    std::vector<Pressed> pressed;
    bool rebind_queued = false;
    std::function<void(const Shortcut&, KeyTransition)> handler;
    std::function<void()> bindings_handler;

    ~State() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Work handed to the thread. GLib's queue is invisible to the thread checker, so the
    // hand-over is made visible here: released when made, acquired before it runs.
    struct Posted {
        Posted(State* to, void (*what)(State*)) : state(to), work(what) {
            ready.store(true, std::memory_order_release);
        }
        void run() {
            (void)ready.load(std::memory_order_acquire);
            work(state);
        }
        State* state;
        void (*work)(State*);
        std::atomic<bool> ready{false};
    };

    // Runs `work` on the thread later, never inside the caller's stack: a handler that
    // registers a shortcut must not re-enter the signal it is handling.
    void post(void (*work)(State*)) {
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer data) -> gboolean {
                static_cast<Posted*>(data)->run();
                return G_SOURCE_REMOVE;
            },
            new Posted(this, work), [](gpointer data) { delete static_cast<Posted*>(data); });
        g_source_attach(source, context);
        g_source_unref(source);
    }

    void queue_rebind() {
        {
            std::lock_guard lock(mutex);
            if (rebind_queued) return;
            rebind_queued = true;
        }
        post([](State* self) { self->rebind(); });
    }

    void deliver(const std::vector<Report>& reports) {
        if (reports.empty()) return;
        std::function<void(const Shortcut&, KeyTransition)> call;
        {
            std::lock_guard lock(mutex);
            call = handler;
        }
        if (!call) return;
        for (const auto& report : reports) call(report.shortcut, report.transition);
    }

    void notify_bindings() {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex);
            call = bindings_handler;
        }
        if (call) call();
    }

    // Every key held down is let go: the session that would have said so is gone.
    std::vector<Report> take_pressed_locked() {
        std::vector<Report> reports;
        for (auto& held : pressed) reports.push_back({held.shortcut, KeyTransition::released});
        pressed.clear();
        return reports;
    }

    // Sets every binding of the set to `state`; whether anything changed.
    bool set_all_locked(BindingState state) {
        bool changed = false;
        for (auto& entry : entries) {
            if (entry.state == state && entry.trigger.empty() && !entry.changed) continue;
            entry.state = state;
            entry.trigger.clear();
            entry.changed = false;
            changed = true;
        }
        return changed;
    }

    void drop_responses() {
        for (guint id : response_subscriptions)
            g_dbus_connection_signal_unsubscribe(connection, id);
        response_subscriptions.clear();
    }

    void close_session() {
        if (session.empty() || connection == nullptr) {
            session.clear();
            asked.reset();
            answered = false;
            return;
        }
        // Nobody waits for the answer: the session is ours to drop either way.
        g_dbus_connection_call(
            connection, portal_owner.empty() ? portal_name : portal_owner.c_str(), session.c_str(),
            session_interface, "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            call_timeout_ms, nullptr, nullptr, nullptr);
        session.clear();
        asked.reset();
        answered = false;
    }

    AskedSet asked_set_locked() const {
        AskedSet set;
        for (const auto& entry : entries) set.emplace_back(entry.id, entry.asked_trigger);
        return set;
    }

    // The set changed or the portal came back: one new session binding the whole set.
    void rebind() {
        if (!session.empty() && !portal_owner.empty()) {
            std::lock_guard lock(mutex);
            // The session's bind has not gone out yet and takes the set as it is then, or it
            // is out with this very set and not answered yet: a new session would only show
            // the user the desktop's dialog once more. (Start-up registers the keys one by
            // one.) Once answered, a registration asks again, even for the same set.
            if (!entries.empty() && !answered && (!asked || *asked == asked_set_locked())) {
                rebind_queued = false;
                return;
            }
        }
        ++generation;
        drop_responses();
        close_session();
        std::vector<Report> released;
        bool changed = false;
        bool empty = false;
        {
            std::lock_guard lock(mutex);
            rebind_queued = false;
            released = take_pressed_locked();
            changed = set_all_locked(BindingState::pending);
            empty = entries.empty();
        }
        deliver(released);
        if (changed) notify_bindings();
        if (empty || portal_owner.empty() || connection == nullptr) return;
        create_session();
    }

    struct Awaited {
        State* state;
        unsigned generation;
        void (State::*answer)(unsigned generation, std::uint32_t code, GVariant* results);
    };

    // Subscribes to the Response of the request the next call will make, before making
    // it, so that a fast answer cannot slip past; returns the handle_token to pass.
    std::string await_response(void (State::*answer)(unsigned, std::uint32_t, GVariant*)) {
        std::string token = "vt" + std::to_string(++token_counter);
        std::string path = std::string(portal_path) + "/request/" +
                           sender_element(g_dbus_connection_get_unique_name(connection)) + "/" +
                           token;
        guint id = g_dbus_connection_signal_subscribe(
            connection, portal_owner.c_str(), request_interface, "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
                auto* awaited = static_cast<Awaited*>(data);
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
                std::uint32_t code = 0;
                GVariant* results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &code, &results);
                (awaited->state->*awaited->answer)(awaited->generation, code, results);
                g_variant_unref(results);
            },
            new Awaited{this, generation, answer},
            [](gpointer data) { delete static_cast<Awaited*>(data); });
        response_subscriptions.push_back(id);
        return token;
    }

    // A call the portal refused outright: the set cannot be bound in this round.
    static void on_call_done(GObject* source, GAsyncResult* result, gpointer data) {
        auto* awaited = static_cast<Awaited*>(data);
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source),
                                                        result, &failure);
        if (reply != nullptr) {
            g_variant_unref(reply);
        } else {
            bool cancelled = g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                             g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_CLOSED);
            g_error_free(failure);
            if (!cancelled) awaited->state->refuse_all(awaited->generation);
        }
        delete awaited;
    }

    void refuse_all(unsigned of_generation) {
        if (of_generation != generation) return;
        answered = true;
        drop_responses();
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            changed = set_all_locked(BindingState::refused);
        }
        if (changed) notify_bindings();
    }

    void create_session() {
        std::string session_token = "vt" + std::to_string(++token_counter);
        std::string token = await_response(&State::on_session_created);
        // Known before the answer, so that a re-bind in between can still close it.
        session = std::string(portal_path) + "/session/" +
                  sender_element(g_dbus_connection_get_unique_name(connection)) + "/" +
                  session_token;
        GVariantBuilder create_options;
        g_variant_builder_init(&create_options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&create_options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        g_variant_builder_add(&create_options, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        g_dbus_connection_call(connection, portal_owner.c_str(), portal_path, shortcuts_interface,
                               "CreateSession", g_variant_new("(a{sv})", &create_options),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                               call_timeout_ms, nullptr, &State::on_call_done,
                               new Awaited{this, generation, nullptr});
    }

    void on_session_created(unsigned of_generation, std::uint32_t code, GVariant* results) {
        if (of_generation != generation) return;
        if (code != 0) {
            session.clear();
            asked.reset();
            answered = false;
            refuse_all(of_generation);
            return;
        }
        // The handle is a string in the answer, though it names an object.
        if (GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr)) {
            if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))
                session = g_variant_get_string(handle, nullptr);
            g_variant_unref(handle);
        }
        if (!g_variant_is_object_path(session.c_str())) {
            refuse_all(of_generation);
            return;
        }
        bind_shortcuts();
    }

    void bind_shortcuts() {
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        {
            std::lock_guard lock(mutex);
            asked = asked_set_locked();
            for (const auto& entry : entries) {
                GVariantBuilder properties;
                g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
                std::string description = entry.purpose == ShortcutPurpose::talk
                                              ? "Talk in " + options.product_name
                                              : "Pause or go live in " + options.product_name;
                g_variant_builder_add(&properties, "{sv}", "description",
                                      g_variant_new_string(description.c_str()));
                if (entry.asked_trigger)
                    g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                          g_variant_new_string(entry.asked_trigger->c_str()));
                g_variant_builder_add(&shortcuts, "(sa{sv})", entry.id.c_str(), &properties);
            }
        }
        std::string token = await_response(&State::on_bound);
        GVariantBuilder options_builder;
        g_variant_builder_init(&options_builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options_builder, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        g_dbus_connection_call(
            connection, portal_owner.c_str(), portal_path, shortcuts_interface, "BindShortcuts",
            g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options_builder),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, call_timeout_ms, nullptr,
            &State::on_call_done, new Awaited{this, generation, nullptr});
    }

    // Takes the desktop's word for each shortcut of the list (a bind's answer or a later
    // change); with `all`, a shortcut missing from the list was refused.
    bool apply_list_locked(GVariant* list, bool all) {
        bool changed = false;
        for (auto& entry : entries) {
            // A shortcut registered after the bind went out was not asked for: its answer
            // is still to come, whatever this list says of its id.
            if (!asked ||
                std::find(asked->begin(), asked->end(),
                          AskedSet::value_type{entry.id, entry.asked_trigger}) == asked->end())
                continue;
            std::optional<std::string> trigger;
            GVariantIter iter;
            g_variant_iter_init(&iter, list);
            const char* id = nullptr;
            GVariant* properties = nullptr;
            while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
                if (entry.id == id) {
                    const char* text = "";
                    g_variant_lookup(properties, "trigger_description", "&s", &text);
                    trigger = text;
                }
                g_variant_unref(properties);
            }
            Entry next = entry;
            if (trigger) {
                next.state = BindingState::bound;
                next.trigger = *trigger;
                // An empty description says nothing about which key it is.
                next.changed =
                    !trigger->empty() &&
                    (!entry.asked_trigger || !same_portal_trigger(*entry.asked_trigger, *trigger));
            } else if (all) {
                next.state = BindingState::refused;
                next.trigger.clear();
                next.changed = false;
            } else {
                continue;
            }
            if (next.state != entry.state || next.trigger != entry.trigger ||
                next.changed != entry.changed) {
                entry = std::move(next);
                changed = true;
            }
        }
        return changed;
    }

    void on_bound(unsigned of_generation, std::uint32_t code, GVariant* results) {
        if (of_generation != generation) return;
        answered = true;
        drop_responses();
        if (code != 0) {
            refuse_all(of_generation);
            return;
        }
        GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
        if (list == nullptr)
            list = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0));
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            changed = apply_list_locked(list, true);
        }
        g_variant_unref(list);
        if (changed) notify_bindings();
    }

    void on_shortcut_signal(const char* sender, const char* member, GVariant* parameters) {
        if (portal_owner.empty() || sender == nullptr || portal_owner != sender) return;
        if (std::string_view(member) == "ShortcutsChanged") {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
            const char* handle = nullptr;
            GVariant* list = nullptr;
            g_variant_get(parameters, "(&o@a(sa{sv}))", &handle, &list);
            bool changed = false;
            if (session == handle) {
                std::lock_guard lock(mutex);
                changed = apply_list_locked(list, false);
            }
            g_variant_unref(list);
            if (changed) notify_bindings();
            return;
        }
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
        const char* handle = nullptr;
        const char* id = nullptr;
        guint64 timestamp = 0;
        g_variant_get(parameters, "(&o&st@a{sv})", &handle, &id, &timestamp, nullptr);
        if (session.empty() || session != handle) return;
        bool down = std::string_view(member) == "Activated";
        std::vector<Report> reports;
        {
            std::lock_guard lock(mutex);
            auto held = std::find_if(pressed.begin(), pressed.end(),
                                     [&](const Pressed& each) { return each.id == id; });
            if (down) {
                // A held key may be reported again and again; one press is one press.
                if (held != pressed.end()) return;
                auto entry = std::find_if(entries.begin(), entries.end(),
                                          [&](const Entry& each) { return each.id == id; });
                if (entry == entries.end()) return;
                pressed.push_back({entry->id, entry->shortcut});
                reports.push_back({entry->shortcut, KeyTransition::pressed});
            } else {
                if (held == pressed.end()) return;
                reports.push_back({held->shortcut, KeyTransition::released});
                pressed.erase(held);
            }
        }
        deliver(reports);
    }

    // The desktop ended the session (the user revoked the shortcuts): nothing it bound
    // fires any more, and no Deactivated will come for a key held down. Not bound again on
    // our own: the user said no; a change of the set or a new portal asks again.
    void on_session_closed(const char* sender, const char* path) {
        if (portal_owner.empty() || sender == nullptr || portal_owner != sender ||
            session.empty() || session != path)
            return;
        forget_session(BindingState::refused);
    }

    // The session is gone without a word from it: answers still on their way are dropped,
    // every key held down is let go and every binding takes `state`.
    void forget_session(BindingState state) {
        ++generation;
        drop_responses();
        session.clear();
        asked.reset();
        answered = false;
        std::vector<Report> released;
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            released = take_pressed_locked();
            changed = set_all_locked(state);
        }
        deliver(released);
        if (changed) notify_bindings();
    }

    void on_portal_appeared(const char* owner) {
        if (owner == nullptr || portal_owner == owner) return;
        if (!portal_owner.empty()) on_portal_vanished();
        portal_owner = owner;
        register_app_id();
        rebind();
    }

    // An unsandboxed program is known to the portal by the application id it registers
    // (else by a guess from its process group), and the desktop files the shortcuts and
    // their dialog under it. Registering must come before any other portal call on the
    // connection, and again for each new portal process. Older portals lack the interface
    // and later ones may drop it; the shortcuts are asked for either way.
    void register_app_id() {
        if (options.app_id.empty() || connection == nullptr) return;
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, portal_owner.c_str(), portal_path, registry_interface, "Register",
            g_variant_new("(s@a{sv})", options.app_id.c_str(),
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, registry_timeout_ms, nullptr, &failure);
        if (reply != nullptr) g_variant_unref(reply);
        if (failure != nullptr) g_error_free(failure);
    }

    void on_portal_vanished() {
        portal_owner.clear();
        // The sessions died with the service; there is nothing left to close.
        forget_session(BindingState::pending);
    }

    GDBusConnection* connect() {
        auto opened = open_own_session_connection(options.bus_address);
        return opened ? *opened : nullptr;
    }

    void run() {
        pthread_setname_np(pthread_self(), "vt-portal-keys");
        g_main_context_push_thread_default(context);
        connection = connect();
        if (connection != nullptr) {
            // The portal's own connection is the only sender believed (checked per signal).
            for (const char* member : {"Activated", "Deactivated", "ShortcutsChanged"})
                signal_subscriptions.push_back(g_dbus_connection_signal_subscribe(
                    connection, nullptr, shortcuts_interface, member, portal_path, nullptr,
                    G_DBUS_SIGNAL_FLAGS_NONE,
                    [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* signal, GVariant* parameters, gpointer self) {
                        static_cast<State*>(self)->on_shortcut_signal(sender, signal, parameters);
                    },
                    this, nullptr));
            signal_subscriptions.push_back(g_dbus_connection_signal_subscribe(
                connection, nullptr, session_interface, "Closed", nullptr, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                   const gchar*, GVariant*,
                   gpointer self) { static_cast<State*>(self)->on_session_closed(sender, path); },
                this, nullptr));
            name_watch = g_bus_watch_name_on_connection(
                connection, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
                    static_cast<State*>(self)->on_portal_appeared(owner);
                },
                [](GDBusConnection*, const gchar*, gpointer self) {
                    auto* state = static_cast<State*>(self);
                    if (!state->portal_owner.empty()) state->on_portal_vanished();
                },
                this, nullptr);
        }
        g_main_loop_run(loop);
        if (connection != nullptr) {
            close_session();
            drop_responses();
            g_bus_unwatch_name(name_watch);
            for (guint id : signal_subscriptions)
                g_dbus_connection_signal_unsubscribe(connection, id);
            g_dbus_connection_flush_sync(connection, nullptr, nullptr);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
            connection = nullptr;
        }
        // Callbacks still queued hold pointers to this state: run them out before it goes.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }
};

PortalGlobalHotkeys::PortalGlobalHotkeys(PortalHotkeysOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

PortalGlobalHotkeys::~PortalGlobalHotkeys() {
    state_->post([](State* self) { g_main_loop_quit(self->loop); });
    state_->thread.join();
}

ShortcutRegistration PortalGlobalHotkeys::register_shortcut(const Shortcut& shortcut,
                                                            ShortcutPurpose purpose) {
    if (!shortcut.has_key())
        return std::unexpected(ShortcutRefusal{RefusalKind::unusable, "no key"});
    {
        std::lock_guard lock(state_->mutex);
        auto& entries = state_->entries;
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const Entry& each) { return each.shortcut == shortcut; }))
            return std::unexpected(ShortcutRefusal{RefusalKind::taken, "already registered here"});
        // Ids stay the same across sessions, so that the desktop remembers the user's choice.
        std::string id(purpose_id(purpose));
        for (int n = 2; std::any_of(entries.begin(), entries.end(),
                                    [&](const Entry& each) { return each.id == id; });
             ++n)
            id = std::string(purpose_id(purpose)) + "-" + std::to_string(n);
        entries.push_back(Entry{
            shortcut, id, purpose, portal_trigger_of(shortcut), BindingState::pending, {}, false});
    }
    state_->queue_rebind();
    return {};
}

void PortalGlobalHotkeys::unregister_shortcut(const Shortcut& shortcut) {
    {
        std::lock_guard lock(state_->mutex);
        auto removed = std::erase_if(state_->entries,
                                     [&](const Entry& each) { return each.shortcut == shortcut; });
        if (removed == 0) return;
        std::erase_if(state_->pressed,
                      [&](const Pressed& each) { return each.shortcut == shortcut; });
    }
    state_->queue_rebind();
}

void PortalGlobalHotkeys::set_handler(std::function<void(const Shortcut&, KeyTransition)> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::vector<ShortcutBinding> PortalGlobalHotkeys::bindings() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ShortcutBinding> out;
    for (const auto& entry : state_->entries)
        out.push_back(ShortcutBinding{entry.shortcut, entry.state, entry.trigger, entry.changed});
    return out;
}

void PortalGlobalHotkeys::set_bindings_handler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->bindings_handler = std::move(handler);
}

}  // namespace vt
