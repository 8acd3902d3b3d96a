/*
 * Watches for lock, unlock, sleep and resume and hands each to a handler as a SessionChange:
 * logind on the system bus gives sleep and the session's lock state, and the screen savers on the
 * session bus give their own lock state. The calls follow one order on one thread. open pushes a
 * private main context, subscribe connects both buses and finds this process's session,
 * wait_until_ready waits for a watched name to appear, and run dispatches until stop. GLib
 * callbacks enter through the static trampolines, which cast their user data back to this object.
 * The dispatched methods share session_path_, inhibitor_ and locked_.
 */
#include "platform/linux/linux_session_watch.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/oneshot_channel.hpp"
#include "platform/linux/gobject_helpers.hpp"

namespace vt {

namespace {

constexpr const char* logind_name = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* manager_interface = "org.freedesktop.login1.Manager";
constexpr const char* session_interface = "org.freedesktop.login1.Session";
constexpr const char* user_interface = "org.freedesktop.login1.User";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
// Screen savers that say when they lock: the freedesktop name (KDE, Xfce, most lockers)
// and GNOME's own.
constexpr const char* screen_savers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};
// logind answers at once; a bus that does not answer in this time is as good as absent.
constexpr int call_timeout_ms = 5000;

// A GVariantType is read as its type string, so a literal such as "(b)" can be passed without
// building a type object.
const GVariantType* variant_type(const char* type_string) {
    return reinterpret_cast<const GVariantType*>(type_string);
}

// Takes ownership of the error and frees it at scope end; the message is copied into the returned
// string before the owner frees it, and a null error gives "unknown error".
std::string take_error(GError* error) {
    gobj::OwnedError owned(error);
    return error != nullptr ? error->message : "unknown error";
}

// Lets replies from the bus release their reference on every return path.
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using OwnedVariant = std::unique_ptr<GVariant, VariantUnref>;

}  // namespace

LinuxSessionWatch::LinuxSessionWatch(LinuxSessionWatchOptions options)
    : options_(std::move(options)) {}

// Both buses are dropped first, so no subscription or watch can call back into a half-destroyed
// object; only then are the inhibitor and the context released.
LinuxSessionWatch::~LinuxSessionWatch() {
    drop(system_);
    drop(session_);
    release_inhibitor();
    if (context_ != nullptr) g_main_context_unref(context_);
}

// Repeat calls do nothing. Connections, subscriptions and name watches created later on this
// thread dispatch into the context pushed here, and run pops it again, so all of these calls
// belong on the thread that calls open.
Status LinuxSessionWatch::open() {
    if (context_ != nullptr) return ok();
    // The buses' signals are dispatched to this thread's own context, never to the main
    // loop, so a busy window cannot delay them.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    return ok();
}

Status LinuxSessionWatch::connect(Bus& bus, bool system) {
    // An empty option selects the bus's standard address; for example, an empty system_bus is
    // resolved through g_dbus_address_get_for_bus_sync for the system bus.
    std::string address = system ? options_.system_bus : options_.session_bus;
    GError* error = nullptr;
    if (address.empty()) {
        gchar* named = g_dbus_address_get_for_bus_sync(
            system ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &error);
        if (named == nullptr) return fail(take_error(error));
        address = named;
        g_free(named);
    }
    // The client authenticates and registers as a message-bus connection, which the name watches
    // and signal subscriptions below rely on. On failure the connection stays null, so drop has
    // nothing to undo.
    bus.connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus.connection == nullptr) return fail(take_error(error));
    // on_closed sets this to true when the bus goes away; subscribe then drops the bus and
    // connects it again.
    bus.closed = false;
    gobj::connect(bus.connection, "closed", closed_cb, this);

    // Every watch and subscription id is kept so that drop can undo each one.
    auto watch = [&](const char* name) {
        bus.name_watches.push_back(
            g_bus_watch_name_on_connection(bus.connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           name_appeared_cb, name_vanished_cb, this, nullptr));
    };
    auto subscribe_to = [&](const char* sender, const char* interface, const char* member,
                            const char* path, const char* arg0) {
        bus.subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus.connection, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
            signal_cb, this, nullptr));
    };
    if (system) {
        watch(logind_name);
        // PrepareForSleep is accepted only from logind's manager object.
        subscribe_to(logind_name, manager_interface, "PrepareForSleep", logind_path, nullptr);
        // Every session's signals; only this process's session counts (on_signal).
        subscribe_to(logind_name, session_interface, nullptr, nullptr, nullptr);
        // arg0 of PropertiesChanged is the interface name, so only session property changes
        // arrive; on_signal keeps only this process's session path.
        subscribe_to(logind_name, properties_interface, "PropertiesChanged", nullptr,
                     session_interface);
    } else {
        for (const char* saver : screen_savers) {
            watch(saver);
            // Each screen saver's interface has the same name as its bus name; ActiveChanged is
            // accepted on any object path.
            subscribe_to(saver, saver, "ActiveChanged", nullptr, nullptr);
        }
    }
    return ok();
}

// Undoes connect in reverse order. A bus that already closed is not closed again, and resetting to
// an empty Bus leaves a null connection, which marks the bus as not connected.
void LinuxSessionWatch::drop(Bus& bus) {
    if (bus.connection == nullptr) return;
    for (unsigned id : bus.name_watches) g_bus_unwatch_name(id);
    for (unsigned id : bus.subscriptions) g_dbus_connection_signal_unsubscribe(bus.connection, id);
    g_signal_handlers_disconnect_by_data(bus.connection, this);
    if (!bus.closed) (void)g_dbus_connection_close_sync(bus.connection, nullptr, nullptr);
    g_object_unref(bus.connection);
    bus = Bus{};
}

// A failed call or a timeout counts as no owner, so an absent or silent bus reads as if the name
// were unowned.
bool LinuxSessionWatch::name_has_owner(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), variant_type("(b)"), G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) return false;
    OwnedVariant owned(reply);
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    return has_owner != FALSE;
}

// Calls a logind manager method that returns an object path. "&o" only borrows the path from the
// reply, so it is copied into the string while the reply is still held.
Result<std::string> LinuxSessionWatch::session_object(const char* method, GVariant* arguments) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        system_.connection, logind_name, logind_path, manager_interface, method, arguments,
        variant_type("(o)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (reply == nullptr) return fail(std::string(method) + ": " + take_error(error));
    OwnedVariant owned(reply);
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    return std::string(path);
}

// The user's display session, as the user object names it: what logind itself falls back
// to for "auto", asked for directly where logind does not know that name yet.
Result<std::string> LinuxSessionWatch::display_session_of_user() {
    auto user = session_object("GetUser", g_variant_new("(u)", static_cast<guint32>(getuid())));
    if (!user) return fail(user.error());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        system_.connection, logind_name, user->c_str(), properties_interface, "Get",
        g_variant_new("(ss)", user_interface, "Display"), variant_type("(v)"),
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (reply == nullptr) return fail("the user's display session: " + take_error(error));
    OwnedVariant owned(reply);
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    OwnedVariant owned_value(value);
    // The Display property must be the (so) pair before it is unpacked; any other value is refused
    // instead of being read as that pair.
    if (!g_variant_is_of_type(value, variant_type("(so)")))
        return fail("the user's display session: not a session");
    const gchar* id = nullptr;
    const gchar* path = nullptr;
    g_variant_get(value, "(&s&o)", &id, &path);
    // logind names no session as ("", "/").
    if (id[0] == '\0') return fail("the user has no display session");
    return std::string(path);
}

// Tries, in this order: an explicit or XDG_SESSION_ID session, the session of this pid, "auto",
// and the user's display session. Each failure is appended to problems. For example, with no id, a
// pid outside any session and "auto" unknown, the final error lists three messages.
Status LinuxSessionWatch::find_session() {
    std::string id = options_.session_id;
    if (id.empty()) {
        const char* from_environment = std::getenv("XDG_SESSION_ID");
        if (from_environment != nullptr) id = from_environment;
    }
    std::string problems;
    auto found = [&](Result<std::string> path) {
        if (path) {
            session_path_ = std::move(*path);
            return true;
        }
        problems += (problems.empty() ? "" : "; ") + path.error();
        return false;
    };
    // A session id that logind does not know is not fatal; the search goes on by pid.
    if (!id.empty() && found(session_object("GetSession", g_variant_new("(s)", id.c_str()))))
        return ok();
    if (found(session_object("GetSessionByPID",
                             g_variant_new("(u)", static_cast<guint32>(getpid())))))
        return ok();
    // GNOME and Plasma start programs in systemd user scopes, outside any session: the
    // session the user sits at is then the user's display session, which logind resolves
    // for "auto".
    if (found(session_object("GetSession", g_variant_new("(s)", "auto")))) return ok();
    if (found(display_session_of_user())) return ok();
    return fail("logind knows no session of this process or its user: " + problems);
}

// Takes at most one inhibitor, and only with a usable system bus and a known session. A "delay"
// inhibitor makes logind hold off sleep until the descriptor is closed or logind's own delay limit
// passes.
void LinuxSessionWatch::take_inhibitor() {
    if (inhibitor_ >= 0 || !system_.usable() || session_path_.empty()) return;
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    std::string who = options_.application_name;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        system_.connection, logind_name, logind_path, manager_interface, "Inhibit",
        g_variant_new("(ssss)", "sleep", who.c_str(), "Ends a talk and tells the pages first",
                      "delay"),
        variant_type("(h)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &fds, nullptr,
        &error);
    if (reply == nullptr) {
        // Sleep then goes ahead without waiting for the pages; lock news is unaffected.
        gobj::OwnedError owned(error);
        return;
    }
    OwnedVariant owned(reply);
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    if (fds != nullptr) {
        // The list's own descriptor closes with the list, so the duplicate returned here is the
        // one kept. With no list, inhibitor_ stays -1.
        inhibitor_ = g_unix_fd_list_get(fds, index, nullptr);  // a copy of our own
        g_object_unref(fds);
    }
}

// Closing this descriptor is what ends the delay logind is waiting on.
void LinuxSessionWatch::release_inhibitor() {
    if (inhibitor_ < 0) return;
    ::close(inhibitor_);
    inhibitor_ = -1;
}

// Once logind or the system bus is gone, the session is looked up again when logind returns, and
// the inhibitor is given up.
void LinuxSessionWatch::forget_logind() {
    session_path_.clear();
    release_inhibitor();
}

// Can be called again: a closed bus is dropped and reconnected, and a live one is left alone. It
// succeeds when a session is known or a screen saver is present; for example, a failed system bus
// with GNOME's screen saver owned still returns ok.
Status LinuxSessionWatch::subscribe() {
    std::string problems;
    for (auto [bus, system] : {std::pair{&system_, true}, std::pair{&session_, false}}) {
        if (bus->connection != nullptr && bus->closed) drop(*bus);
        if (bus->connection != nullptr) continue;
        if (auto connected = connect(*bus, system); !connected)
            problems +=
                std::string(system ? "system bus: " : "session bus: ") + connected.error() + "; ";
    }
    // logind is asked about sessions only while it owns its name, so a missing logind costs one
    // short call, not four timed-out ones.
    if (system_.usable() && session_path_.empty() &&
        name_has_owner(system_.connection, logind_name)) {
        if (auto found = find_session(); found) {
            take_inhibitor();
        } else {
            problems += found.error() + "; ";
        }
    }
    if (!session_path_.empty()) return ok();
    if (session_.usable()) {
        for (const char* saver : screen_savers)
            if (name_has_owner(session_.connection, saver)) return ok();
    }
    return fail("neither logind nor a screen saver reports locking: " + problems);
}

// ready_ is set by on_name_appeared for any watched name. Sub-millisecond waits round up: 1.5 ms
// becomes a 2 ms timer.
ReadyWait LinuxSessionWatch::wait_until_ready(std::chrono::nanoseconds at_most) {
    if (!system_.usable() && !session_.usable()) return ReadyWait::unavailable;
    ready_ = false;
    bool timed_out = false;
    auto limit = std::chrono::ceil<std::chrono::milliseconds>(at_most);
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context_);
    while (!ready_ && !timed_out && !stopped_.load()) g_main_context_iteration(context_, TRUE);
    // The timer is destroyed before the stack flag it writes to goes out of scope.
    g_source_destroy(timer);
    g_source_unref(timer);
    return ready_ ? ReadyWait::signalled : ReadyWait::timed_out;
}

// handler_ points at the caller's handler only while run lasts; deliver drops changes outside it.
// The loop ends on stop or when neither bus is usable.
void LinuxSessionWatch::run(const Handler& handler) {
    handler_ = &handler;
    while (!stopped_.load() && (system_.usable() || session_.usable()))
        g_main_context_iteration(context_, TRUE);
    handler_ = nullptr;
    // Balances the push in open.
    g_main_context_pop_thread_default(context_);
}

// May be called from another thread: the wakeup makes the blocking iteration return so the loop
// sees the flag.
void LinuxSessionWatch::stop() {
    stopped_.store(true);
    if (context_ != nullptr) g_main_context_wakeup(context_);
}

void LinuxSessionWatch::on_name_appeared(GDBusConnection* connection) {
    ready_ = true;
    // logind came (back) while the watch runs: find the session again and hold sleep.
    if (handler_ == nullptr || connection != system_.connection || !session_path_.empty()) return;
    if (find_session()) take_inhibitor();
}

void LinuxSessionWatch::on_name_vanished(GDBusConnection* connection) {
    if (connection == system_.connection) forget_logind();
}

// Dispatch order: sleep from the manager, then Lock and Unlock from the session, then session
// properties, then screen savers.
void LinuxSessionWatch::on_signal(const char* path, const char* interface, const char* member,
                                  GVariant* parameters) {
    std::string_view iface(interface), name(member);
    if (iface == manager_interface && name == "PrepareForSleep" &&
        g_variant_is_of_type(parameters, variant_type("(b)"))) {
        gboolean starting = FALSE;
        g_variant_get(parameters, "(b)", &starting);
        if (starting != FALSE) {
            // going_to_sleep releases the inhibitor, so the resume branch takes a new one for the
            // next sleep.
            going_to_sleep();
        } else {
            deliver(SessionChange::resume);
            take_inhibitor();
        }
        return;
    }
    bool ours = !session_path_.empty() && session_path_ == path;
    if (iface == session_interface) {
        if (!ours) return;
        if (name == "Lock") locked(true);
        if (name == "Unlock") locked(false);
        return;
    }
    if (iface == properties_interface) {
        if (!ours || !g_variant_is_of_type(parameters, variant_type("(sa{sv}as)"))) return;
        GVariant* changed = g_variant_get_child_value(parameters, 1);
        OwnedVariant owned(changed);
        gboolean hint = FALSE;
        // A change may carry both keys, and a missing key leaves its value unused; for example,
        // Active false alone gives locked(true).
        if (g_variant_lookup(changed, "LockedHint", "b", &hint)) locked(hint != FALSE);
        // A session switched away from (another user's session or a remote one taking the
        // console) leaves the user's just as a lock does.
        gboolean active = TRUE;
        if (g_variant_lookup(changed, "Active", "b", &active)) locked(active == FALSE);
        return;
    }
    for (const char* saver : screen_savers) {
        if (iface != saver || name != "ActiveChanged") continue;
        if (!g_variant_is_of_type(parameters, variant_type("(b)"))) return;
        gboolean active = FALSE;
        g_variant_get(parameters, "(b)", &active);
        locked(active != FALSE);
    }
}

// Only marks the bus as closed, so that drop skips closing it; the reconnect happens in a later
// subscribe.
void LinuxSessionWatch::on_closed(GDBusConnection* connection) {
    if (connection == system_.connection) {
        system_.closed = true;
        forget_logind();
    }
    if (connection == session_.connection) session_.closed = true;
}

// logind, the session's hint and the screen saver may all report one lock; the pages
// hear of it once.
void LinuxSessionWatch::locked(bool now_locked) {
    // Several sources can report one lock, for example a logind Lock followed by a screen saver
    // ActiveChanged true; the second report returns here.
    if (now_locked == locked_) return;
    locked_ = now_locked;
    deliver(now_locked ? SessionChange::lock : SessionChange::unlock);
}

void LinuxSessionWatch::deliver(SessionChange change) {
    if (handler_ != nullptr) (*handler_)(change);
}

// Delivers sleep, then posts a marker to the main thread and waits until it runs or sleep_hold has
// passed since arrival. Only after that is the inhibitor released so the system can sleep. The
// shared channel outlives a wait that times out before the marker runs.
void LinuxSessionWatch::going_to_sleep() {
    auto arrived = std::chrono::steady_clock::now();
    deliver(SessionChange::sleep);
    if (options_.main != nullptr) {
        // Work is run on the main thread in the order posted, so once this has run, what
        // the handler sent to the windows has been handed to them.
        auto reached = std::make_shared<OneShotChannel<bool>>();
        options_.main->post_to_main([reached] { reached->send(true); });
        (void)reached->wait_until(arrived + options_.sleep_hold);
    }
    release_inhibitor();
}

// Each static callback turns the user data back into this object and forwards to the matching
// member.
void LinuxSessionWatch::name_appeared_cb(GDBusConnection* connection, const char*, const char*,
                                         void* self) {
    static_cast<LinuxSessionWatch*>(self)->on_name_appeared(connection);
}

void LinuxSessionWatch::name_vanished_cb(GDBusConnection* connection, const char*, void* self) {
    static_cast<LinuxSessionWatch*>(self)->on_name_vanished(connection);
}

void LinuxSessionWatch::signal_cb(GDBusConnection*, const char*, const char* path,
                                  const char* interface, const char* member, GVariant* parameters,
                                  void* self) {
    static_cast<LinuxSessionWatch*>(self)->on_signal(path, interface, member, parameters);
}

void LinuxSessionWatch::closed_cb(GDBusConnection* connection, int, void*, void* self) {
    static_cast<LinuxSessionWatch*>(self)->on_closed(connection);
}

}  // namespace vt
