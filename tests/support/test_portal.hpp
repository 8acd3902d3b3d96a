// Test support: a desktop portal of the test's own that offers global shortcuts on a
// private bus, written from the portal's published D-Bus interface. It owns
// "org.freedesktop.portal.Desktop", answers CreateSession, BindShortcuts and ListShortcuts
// through Request objects and their Response signal, keeps sessions that a client may
// close, and lets the test play the desktop and its user: refuse a shortcut, bind another
// trigger than the one asked for, hold answers back, press and release shortcuts, and
// leave the bus and come back as a fresh service.
//
// It runs on the thread-default main context of the thread that made it (the test's main
// context); the test drives that context (wait_until), so every method is called there.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::testing {

// The well-known name the portal takes on the bus in start, and the object path that carries both
// the GlobalShortcuts and registry interfaces; request and session handles are built below this
// path.
inline constexpr const char* portal_bus_name = "org.freedesktop.portal.Desktop";
inline constexpr const char* portal_object_path = "/org/freedesktop/portal/desktop";
// The interface the Activated, Deactivated and ShortcutsChanged signals are emitted on, so it must
// match the name of the first interface in node_info.
inline constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";

// Sessions, registrations and the test's scripted answers stay across stop and start, while the
// connection, the object registrations and the per-client call counts belong to one run of the
// service.
class TestPortal {
public:
    // Copied into the portal and read again on each start, so a restarted service offers the same
    // interfaces as the first one did.
    struct Options {
        // The interface's version property; none offers no GlobalShortcuts interface at all.
        std::optional<std::uint32_t> version = 2;
        // Offers the host application registry, as portals from 1.19 on do.
        bool registry = true;
    };

    // A Register call of the host application registry.
    struct AppRegistration {
        // The unique bus name of the caller, as the bus reported it.
        std::string sender;
        std::string app_id;
        // How many of that sender's portal calls came before it (the portal refuses it
        // then, as it does a second registration).
        int calls_before = 0;
        // False when the call was answered with an error, for either of the two reasons
        // on_register tells apart.
        bool accepted = false;
    };

    // What a client asked to bind: one entry of BindShortcuts' shortcuts argument.
    struct AskedShortcut {
        std::string id;
        std::string description;
        // Empty when the client's properties had no preferred_trigger entry.
        std::optional<std::string> preferred_trigger;
    };

    struct BoundShortcut {
        std::string id;
        std::string description;
        // The preferred trigger, or the test's change_trigger value, or empty when neither was
        // given.
        std::string trigger_description;
    };

    struct Session {
        std::string handle;
        // Only this connection may bind or list on the session, and Activated, Deactivated and
        // ShortcutsChanged go to it alone.
        std::string owner;  // the unique bus name of the client that made it
        // A closed session stays in sessions_ for the test to inspect, but find_session no longer
        // returns it.
        bool closed = false;
        // Counted before the bind is checked, so a refused second call still raises it.
        int bind_calls = 0;
        // Whatever the accepted BindShortcuts call asked for, in the order it was sent.
        std::vector<AskedShortcut> asked;
        std::vector<BoundShortcut> bound;
    };

    // The constructor does not throw when the bus cannot be reached or the name is taken; the test
    // reads running() and error() instead.
    TestPortal(std::string bus_address, Options options)
        : address_(std::move(bus_address)), options_(options) {
        start();
    }
    // Unregisters objects and removes pending idle answers first, so that no callback runs later
    // with a dangling pointer to this object.
    ~TestPortal() { stop(); }
    TestPortal(const TestPortal&) = delete;
    TestPortal& operator=(const TestPortal&) = delete;

    // Holds the message of a failed connection or name request from start, and stays empty while
    // neither has failed.
    const std::string& error() const { return error_; }
    // True as soon as a connection exists, even when RequestName then failed; error() tells the
    // two cases apart.
    bool running() const { return connection_ != nullptr; }
    // Empty while the service is stopped.
    std::string unique_name() const {
        return connection_ != nullptr ? g_dbus_connection_get_unique_name(connection_) : "";
    }

    // The desktop's and the user's answers to the next BindShortcuts calls.
    // A shortcut the desktop leaves out of its answer.
    void refuse(const std::string& id) { refused_.push_back(id); }
    // The user picks another trigger in the dialog than the one asked for.
    void change_trigger(const std::string& id, const std::string& trigger) {
        // Keyed by shortcut id across all sessions; setting the same id again replaces the earlier
        // trigger.
        changed_[id] = trigger;
    }
    // The Response code of BindShortcuts: 0 done, 1 cancelled by the user, 2 other failure.
    void set_bind_response(std::uint32_t code) { bind_response_ = code; }
    // Answers wait (the dialog stays open) until release_answers.
    void hold_answers(bool hold) { hold_answers_ = hold; }
    // The held answers are moved into a local list and the member is cleared, because a moved-from
    // vector is left in an unspecified state; each send then does nothing if the service has
    // stopped.
    void release_answers() {
        auto held = std::move(held_);
        held_.clear();
        for (auto& send : held) send();
    }
    // Lets a test see that a call has reached the portal while its answer is still withheld.
    std::size_t held_answers() const { return held_.size(); }

    const std::vector<AppRegistration>& app_registrations() const { return app_registrations_; }

    // Every session made since the portal was made, across restarts, oldest first.
    const std::vector<Session>& sessions() const { return sessions_; }
    // The pointers point into sessions_ and stay valid only until the next CreateSession grows
    // that vector.
    std::vector<const Session*> open_sessions() const {
        std::vector<const Session*> open;
        for (const auto& session : sessions_)
            if (!session.closed) open.push_back(&session);
        return open;
    }

    // Emits Activated or Deactivated for a shortcut of a session, to that session's
    // client; `to` overrides the receiver (a session of somebody else seen by our client).
    bool activate(const std::string& session_handle, const std::string& id,
                  std::uint64_t timestamp = 0, const std::string& to = {}) {
        // Returns false when the service is stopped or, with no `to`, when no open session has
        // that handle.
        return emit_shortcut_signal("Activated", session_handle, id, timestamp, to);
    }
    bool deactivate(const std::string& session_handle, const std::string& id,
                    std::uint64_t timestamp = 0, const std::string& to = {}) {
        return emit_shortcut_signal("Deactivated", session_handle, id, timestamp, to);
    }

    // The user changed a trigger in the desktop's settings later on.
    bool shortcuts_changed(const std::string& session_handle, const std::string& id,
                           const std::string& trigger) {
        // Only open sessions are found, so a closed or unknown handle returns false and emits
        // nothing.
        Session* session = find_session(session_handle);
        if (session == nullptr || connection_ == nullptr) return false;
        // Updates every bound entry with that id; an id that was never bound changes nothing, and
        // the unchanged list is still sent.
        for (auto& bound : session->bound)
            if (bound.id == id) bound.trigger_description = trigger;
        // The full bound list is sent rather than only the changed shortcut.
        GVariant* shortcuts = bound_variant(session->bound);
        // The destination is the session's owner, so the signal goes to that client alone.
        return g_dbus_connection_emit_signal(
                   connection_, session->owner.c_str(), portal_object_path, shortcuts_interface,
                   "ShortcutsChanged",
                   g_variant_new("(o@a(sa{sv}))", session_handle.c_str(), shortcuts),
                   nullptr) != FALSE;
    }

    // The desktop ends a session on its own (the user revoked the shortcuts).
    bool close_from_desktop(const std::string& session_handle) {
        Session* session = find_session(session_handle);
        if (session == nullptr || connection_ == nullptr) return false;
        // The owner is copied before the session is closed, because once closed it can no longer
        // be looked up.
        std::string owner = session->owner;
        close_session(session_handle);
        // Closed is emitted on the session's own path, after that path's object has been
        // unregistered.
        return g_dbus_connection_emit_signal(connection_, owner.c_str(), session_handle.c_str(),
                                             "org.freedesktop.portal.Session", "Closed",
                                             g_variant_new("(@a{sv})", empty_results()),
                                             nullptr) != FALSE;
    }

    // The service leaves the bus (it crashed or was restarted): its connection closes, its
    // name goes, and every session it had is gone with it.
    void stop() {
        // Does nothing when already stopped, so the destructor after an explicit stop is harmless.
        if (connection_ == nullptr) return;
        // Sessions are only marked closed, not erased, so sessions() keeps the history across
        // restarts.
        for (auto& session : sessions_) session.closed = true;
        for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
        registrations_.clear();
        // The forgotten counts and registrations let a client that reconnects to the new service
        // register again.
        portal_calls_.clear();
        registered_.clear();
        // Held answers are dropped, so release_answers after a stop sends nothing.
        held_.clear();
        // Answers not sent yet die with the service (and must not outlive this object).
        for (guint source : idle_sources_)
            if (g_main_context_find_source_by_id(nullptr, source) != nullptr)
                g_source_remove(source);
        idle_sources_.clear();
        // Closing the connection makes the bus drop the well-known name along with it.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }

    // Comes back as a new service: a new connection owning the name again.
    void start() {
        // Does nothing while a connection is open, so the constructor's call followed by a test's
        // start is harmless.
        if (connection_ != nullptr) return;
        GError* failure = nullptr;
        // MESSAGE_BUS_CONNECTION makes GLib send Hello and obtain a unique name, which unique_name
        // reports and clients see as the sender of signals.
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &failure);
        if (connection_ == nullptr) {
            error_ = failure != nullptr ? failure->message : "no connection";
            if (failure != nullptr) g_error_free(failure);
            return;
        }
        // The interface is registered only when a version is set, so the version getter's
        // dereference of options_.version is only ever reached when there is a value to read.
        if (options_.version) {
            register_object(portal_object_path, shortcuts_interface_info(), &shortcuts_vtable());
        }
        // Both interfaces share the portal path; their ids go only into registrations_, not
        // object_ids_, so unregister_path never removes them.
        if (options_.registry)
            register_object(portal_object_path, registry_interface_info(), &registry_vtable());
        // DO_NOT_QUEUE: owning the name or failing is what the test wants to know at once.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", portal_bus_name, 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &failure);
        if (reply == nullptr) {
            error_ = failure != nullptr ? failure->message : "RequestName failed";
            if (failure != nullptr) g_error_free(failure);
            return;
        }
        // In D-Bus, reply 1 means primary owner; with DO_NOT_QUEUE, any other reply means another
        // connection holds the name.
        std::uint32_t result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1) error_ = "the portal name is owned by somebody else";
    }

private:
    // The XML is parsed once per process and kept in a static for all portals; the accessors below
    // index its interfaces by their order here.
    static GDBusNodeInfo* node_info() {
        static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
            "<node>"
            " <interface name='org.freedesktop.portal.GlobalShortcuts'>"
            "  <method name='CreateSession'><arg type='a{sv}' direction='in'/>"
            "   <arg type='o' direction='out'/></method>"
            "  <method name='BindShortcuts'><arg type='o' direction='in'/>"
            "   <arg type='a(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
            "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
            "  <method name='ListShortcuts'><arg type='o' direction='in'/>"
            "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
            "  <signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/>"
            "   <arg type='a{sv}'/></signal>"
            "  <signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/>"
            "   <arg type='a{sv}'/></signal>"
            "  <signal name='ShortcutsChanged'><arg type='o'/><arg type='a(sa{sv})'/></signal>"
            "  <property name='version' type='u' access='read'/>"
            " </interface>"
            " <interface name='org.freedesktop.portal.Request'>"
            "  <method name='Close'/>"
            "  <signal name='Response'><arg type='u'/><arg type='a{sv}'/></signal>"
            " </interface>"
            " <interface name='org.freedesktop.portal.Session'>"
            "  <method name='Close'/>"
            "  <signal name='Closed'><arg type='a{sv}'/></signal>"
            "  <property name='version' type='u' access='read'/>"
            " </interface>"
            " <interface name='org.freedesktop.host.portal.Registry'>"
            "  <method name='Register'><arg type='s' direction='in'/>"
            "   <arg type='a{sv}' direction='in'/></method>"
            "  <property name='version' type='u' access='read'/>"
            " </interface>"
            "</node>",
            nullptr);
        return info;
    }
    // Indices 0 to 3 follow the order of the interface elements in the XML above.
    static GDBusInterfaceInfo* shortcuts_interface_info() { return node_info()->interfaces[0]; }
    static GDBusInterfaceInfo* request_interface_info() { return node_info()->interfaces[1]; }
    static GDBusInterfaceInfo* session_interface_info() { return node_info()->interfaces[2]; }
    static GDBusInterfaceInfo* registry_interface_info() { return node_info()->interfaces[3]; }

    // The entries are, in order, the method handler, the property getter (which answers 1 for any
    // property) and no setter.
    static const GDBusInterfaceVTable& registry_vtable() {
        static const GDBusInterfaceVTable table{
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                // `self` is the TestPortal that register_object passed as user data.
                static_cast<TestPortal*>(self)->on_register(sender, parameters, invocation);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
               gpointer) -> GVariant* { return g_variant_new_uint32(1); },
            nullptr,
            {}};
        return table;
    }

    // At most once per connection, and only before any other portal call of it.
    void on_register(const std::string& sender, GVariant* parameters,
                     GDBusMethodInvocation* invocation) {
        // With "&s" the string is borrowed from parameters and copied into the AppRegistration
        // before the invocation is answered.
        const char* app_id = nullptr;
        g_variant_get_child(parameters, 0, "&s", &app_id);
        // operator[] adds a zero entry for a sender it has not seen yet; if ":1.5" first calls
        // CreateSession, its count is 1, so a later Register is refused with calls_before 1.
        bool again = registered_[sender];
        int before = portal_calls_[sender];
        bool accepted = !again && before == 0;
        // Marked only when accepted, so a refused first attempt still leaves that connection free
        // to register before its portal calls.
        if (accepted) registered_[sender] = true;
        // Every attempt is recorded, whether it was accepted or refused.
        app_registrations_.push_back(AppRegistration{sender, app_id, before, accepted});
        if (!accepted) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.Failed",
                again ? "Connection already associated with an application ID"
                      : "Can't register after portal calls");
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Every GlobalShortcuts method goes through on_shortcuts_call, which dispatches on the method
    // name.
    static const GDBusInterfaceVTable& shortcuts_vtable() {
        static const GDBusInterfaceVTable table{
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer self) {
                static_cast<TestPortal*>(self)->on_shortcuts_call(sender, method, parameters,
                                                                  invocation);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
               gpointer self) -> GVariant* {
                // Reports the version chosen in Options.
                return g_variant_new_uint32(*static_cast<TestPortal*>(self)->options_.version);
            },
            nullptr,
            {}};
        return table;
    }
    // Close on a Request only replies with success; an answer that is already due is still sent
    // and then unregisters the object.
    static const GDBusInterfaceVTable& request_vtable() {
        static const GDBusInterfaceVTable table{
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation,
               gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
            nullptr,
            nullptr,
            {}};
        return table;
    }
    static const GDBusInterfaceVTable& session_vtable() {
        static const GDBusInterfaceVTable table{
            [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
               GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
                // The object path of the call is the session handle, so the client's Close marks
                // that session closed and removes its object.
                static_cast<TestPortal*>(self)->close_session(path);
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
               gpointer) -> GVariant* { return g_variant_new_uint32(1); },
            nullptr,
            {}};
        return table;
    }

    // GLib returns 0 when the registration fails, for example when the path is already taken; only
    // nonzero ids are kept.
    guint register_object(const std::string& path, GDBusInterfaceInfo* info,
                          const GDBusInterfaceVTable* table) {
        guint id = g_dbus_connection_register_object(connection_, path.c_str(), info, table, this,
                                                     nullptr, nullptr);
        if (id != 0) registrations_.push_back(id);
        return id;
    }
    // Applies only to request and session paths recorded in object_ids_. When the connection is
    // already gone, the path is only forgotten.
    void unregister_path(const std::string& path) {
        auto found = object_ids_.find(path);
        if (found == object_ids_.end()) return;
        if (connection_ != nullptr) g_dbus_connection_unregister_object(connection_, found->second);
        std::erase(registrations_, found->second);
        object_ids_.erase(found);
    }

    // A client's unique name as the last-but-one element of its handles: ":1.42" -> "1_42".
    static std::string sender_element(const std::string& sender) {
        std::string element = sender.starts_with(':') ? sender.substr(1) : sender;
        std::replace(element.begin(), element.end(), '.', '_');
        return element;
    }

    // The client's own token from the options is used when given. Because the fallback argument is
    // computed before the call, new_token advances the counter either way.
    static std::string token_of(GVariant* options, const char* key, const std::string& fallback) {
        const char* token = nullptr;
        if (options != nullptr && g_variant_lookup(options, key, "&s", &token)) return token;
        return fallback;
    }

    // The counter is not reset by stop or start, so generated tokens do not repeat across
    // restarts: portal1, portal2 and so on.
    std::string new_token() { return "portal" + std::to_string(++token_counter_); }

    // Returns the first open session with that handle and skips closed ones, so a client that
    // reuses a token after a restart finds its new session.
    Session* find_session(const std::string& handle) {
        for (auto& session : sessions_)
            if (session.handle == handle && !session.closed) return &session;
        return nullptr;
    }

    // The object is unregistered even when no open session matches, for example after
    // close_from_desktop has already marked it closed.
    void close_session(const std::string& path) {
        if (Session* session = find_session(path)) session->closed = true;
        unregister_path(path);
    }

    // Makes the Request object and sends its Response now, or when the answers are
    // released; the method returns the handle first either way.
    std::string start_request(const std::string& sender, GVariant* options,
                              std::function<std::pair<std::uint32_t, GVariant*>()> answer) {
        // For sender ":1.42" and token "t1" the handle is
        // /org/freedesktop/portal/desktop/request/1_42/t1.
        std::string handle = std::string(portal_object_path) + "/request/" +
                             sender_element(sender) + "/" +
                             token_of(options, "handle_token", new_token());
        // A reused handle replaces the earlier id in object_ids_, while the old id stays in
        // registrations_ until stop.
        object_ids_[handle] = register_object(handle, request_interface_info(), &request_vtable());
        // The answer is computed when send runs, not now, so refusals, changes and the response
        // code set in between still count.
        auto send = [this, handle, sender, answer = std::move(answer)] {
            if (connection_ == nullptr) return;
            auto [code, results] = answer();
            g_dbus_connection_emit_signal(connection_, sender.c_str(), handle.c_str(),
                                          "org.freedesktop.portal.Request", "Response",
                                          g_variant_new("(u@a{sv})", code, results), nullptr);
            // The Request object lives only until its Response is sent.
            unregister_path(handle);
        };
        // Held sends wait in held_ until release_answers; the others run from the main context
        // once the method call has returned.
        if (hold_answers_) {
            held_.push_back(send);
        } else {
            // After the method's reply: a client learns the handle before the answer.
            auto* pending = new std::function<void()>(std::move(send));
            idle_sources_.push_back(g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                },
                pending, [](gpointer data) { delete static_cast<std::function<void()>*>(data); }));
        }
        return handle;
    }

    static GVariant* bound_variant(const std::vector<BoundShortcut>& bound) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& shortcut : bound) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&properties, "{sv}", "description",
                                  g_variant_new_string(shortcut.description.c_str()));
            g_variant_builder_add(&properties, "{sv}", "trigger_description",
                                  g_variant_new_string(shortcut.trigger_description.c_str()));
            g_variant_builder_add(&list, "(s@a{sv})", shortcut.id.c_str(),
                                  g_variant_builder_end(&properties));
        }
        return g_variant_builder_end(&list);
    }

    static GVariant* empty_results() {
        return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    }

    void on_shortcuts_call(const std::string& sender, const std::string& method,
                           GVariant* parameters, GDBusMethodInvocation* invocation) {
        // Every GlobalShortcuts call counts, including ones later refused, so any of them makes a
        // later Register fail.
        ++portal_calls_[sender];
        if (method == "CreateSession") {
            // get_child_value returns a new reference, which is released once start_request has
            // read the token.
            GVariant* options = g_variant_get_child_value(parameters, 0);
            std::string session_handle = std::string(portal_object_path) + "/session/" +
                                         sender_element(sender) + "/" +
                                         token_of(options, "session_handle_token", new_token());
            // The session exists and is listed before the client receives any answer, even while
            // answers are held.
            sessions_.push_back(Session{session_handle, sender, false, 0, {}, {}});
            object_ids_[session_handle] =
                register_object(session_handle, session_interface_info(), &session_vtable());
            // The Response carries session_handle as a plain string, as the code writes it, not as
            // an object path.
            std::string request = start_request(sender, options, [session_handle] {
                GVariantBuilder results;
                g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&results, "{sv}", "session_handle",
                                      g_variant_new_string(session_handle.c_str()));
                return std::pair<std::uint32_t, GVariant*>{0, g_variant_builder_end(&results)};
            });
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", request.c_str()));
            return;
        }
        // BindShortcuts and ListShortcuts both take the session path as their first argument.
        const char* session_path = nullptr;
        g_variant_get_child(parameters, 0, "&o", &session_path);
        Session* session = find_session(session_path);
        // A closed session, or one that belongs to another connection, is refused in the same way.
        if (session == nullptr || session->owner != sender) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.InvalidArgument", "Invalid session");
            return;
        }
        // The handle is captured by value rather than the Session pointer, because sessions_ may
        // reallocate before the answer runs.
        std::string handle = session->handle;
        if (method == "BindShortcuts") {
            // Backends may refuse a second bind on a session; this one does, so that a
            // client that re-binds without a new session is caught.
            if (session->bind_calls++ > 0) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.portal.Error.Failed", "Already bound");
                return;
            }
            // Argument 2, the parent window, is not read.
            GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
            GVariant* options = g_variant_get_child_value(parameters, 3);
            GVariantIter iter;
            g_variant_iter_init(&iter, shortcuts);
            const char* id = nullptr;
            GVariant* properties = nullptr;
            // An id with "&s" is borrowed from shortcuts, while properties is a new reference that
            // is released on each pass; duplicate ids are all kept.
            while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
                AskedShortcut asked{id, {}, {}};
                const char* text = nullptr;
                if (g_variant_lookup(properties, "description", "&s", &text))
                    asked.description = text;
                if (g_variant_lookup(properties, "preferred_trigger", "&s", &text))
                    asked.preferred_trigger = text;
                session->asked.push_back(std::move(asked));
                g_variant_unref(properties);
            }
            std::string request = start_request(sender, options, [this, handle] {
                Session* bound_session = find_session(handle);
                // A nonzero bind_response_ wins; otherwise a session closed before the answer
                // gives code 2. In both cases the results are empty and bound stays as it was.
                if (bound_session == nullptr || bind_response_ != 0)
                    return std::pair<std::uint32_t, GVariant*>{
                        bind_response_ != 0 ? bind_response_ : 2, empty_results()};
                // bound is rebuilt from asked on each answer, leaving out refused ids and applying
                // any changed trigger.
                bound_session->bound.clear();
                for (const auto& asked : bound_session->asked) {
                    if (std::find(refused_.begin(), refused_.end(), asked.id) != refused_.end())
                        continue;
                    auto changed = changed_.find(asked.id);
                    std::string trigger = changed != changed_.end()
                                              ? changed->second
                                              : asked.preferred_trigger.value_or("");
                    bound_session->bound.push_back({asked.id, asked.description, trigger});
                }
                GVariantBuilder results;
                g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(&results, "{sv}", "shortcuts",
                                      bound_variant(bound_session->bound));
                return std::pair<std::uint32_t, GVariant*>{0, g_variant_builder_end(&results)};
            });
            g_variant_unref(options);
            g_variant_unref(shortcuts);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", request.c_str()));
            return;
        }
        if (method == "ListShortcuts") {
            GVariant* options = g_variant_get_child_value(parameters, 1);
            // The answer always has code 0; a session closed before the answer yields an empty
            // list.
            std::string request = start_request(sender, options, [this, handle] {
                Session* listed = find_session(handle);
                GVariantBuilder results;
                g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
                g_variant_builder_add(
                    &results, "{sv}", "shortcuts",
                    bound_variant(listed != nullptr ? listed->bound
                                                    : std::vector<BoundShortcut>{}));
                return std::pair<std::uint32_t, GVariant*>{0, g_variant_builder_end(&results)};
            });
            g_variant_unref(options);
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", request.c_str()));
            return;
        }
        // Reached only for a method the interface XML does not declare.
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "No such method");
    }

    bool emit_shortcut_signal(const char* member, const std::string& session_handle,
                              const std::string& id, std::uint64_t timestamp,
                              const std::string& to) {
        if (connection_ == nullptr) return false;
        // A given `to` bypasses the session lookup, so the handle need not name any session known
        // to this portal.
        std::string receiver = to;
        if (receiver.empty()) {
            Session* session = find_session(session_handle);
            if (session == nullptr) return false;
            receiver = session->owner;
        }
        // The flush puts the signal on the wire before returning, so a test can wait for the
        // client to react right away.
        return g_dbus_connection_emit_signal(connection_, receiver.c_str(), portal_object_path,
                                             shortcuts_interface, member,
                                             g_variant_new("(ost@a{sv})", session_handle.c_str(),
                                                           id.c_str(), timestamp, empty_results()),
                                             nullptr) != FALSE &&
               g_dbus_connection_flush_sync(connection_, nullptr, nullptr) != FALSE;
    }

    std::string address_;
    Options options_;
    std::string error_;
    GDBusConnection* connection_ = nullptr;
    // Every id this connection registered, including the interfaces on the portal path; stop
    // unregisters them all.
    std::vector<guint> registrations_;
    // Only request and session paths, so that they can be unregistered one by one.
    std::map<std::string, guint> object_ids_;
    std::vector<Session> sessions_;
    std::vector<std::string> refused_;
    std::map<std::string, std::string> changed_;
    std::uint32_t bind_response_ = 0;
    bool hold_answers_ = false;
    std::vector<std::function<void()>> held_;
    // Ids stay listed after their source has run; stop checks each one before removing it.
    std::vector<guint> idle_sources_;
    unsigned token_counter_ = 0;
    std::vector<AppRegistration> app_registrations_;  // every call, across restarts
    // What this service process knows of its clients; a restart forgets it.
    std::map<std::string, int> portal_calls_;
    // Senders whose Register was accepted, cleared by stop.
    std::map<std::string, bool> registered_;
};

}  // namespace vt::testing
