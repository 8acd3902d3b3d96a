// Test support: the session services the lock and sleep watch listens to, played on
// private buses — a logind that names one session (found by its id, by the caller's
// process, or only as the user's display session, as for a program a systemd user scope
// started), hands out delay inhibitors (the read
// end of each stays here, so the test sees when the shell lets go) and sends the lock,
// unlock, hint and sleep news on request; and a screen saver that says when it is active.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/dbus_test_bus.hpp"

namespace vt::testing {

inline constexpr const char* fake_session_id = "7";
inline constexpr const char* fake_session_path = "/org/freedesktop/login1/session/_37";
inline constexpr const char* other_session_path = "/org/freedesktop/login1/session/_38";
inline constexpr const char* fake_user_path = "/org/freedesktop/login1/user/_1000";

// How the fake logind finds the session of whoever asks.
struct FakeLogindOptions {
    // GetSessionByPID finds the session: the caller runs inside it. False for a program
    // a systemd user scope started, outside any session (logind then answers
    // NoSessionForPID).
    bool caller_in_session = true;
    // GetSession knows "auto" (the caller's session, else its user's display session);
    // older logind versions do not.
    bool knows_auto = true;
    // The user object's Display names the session; false: the user has no display session.
    bool display_session = true;
};

// Takes a well-known name on the connection, or fails the test.
inline bool own_name(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u /* do not queue */), variant_type("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // primary owner
}

class FakeLogind {
public:
    explicit FakeLogind(const std::string& address, FakeLogindOptions options = {})
        : options_(options) {
        connection_ = connect_to(address, &error_);
        if (connection_ == nullptr) return;
        GError* failure = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(manager_xml, &failure);
        if (node == nullptr) {
            error_ = failure->message;
            g_error_free(failure);
            return;
        }
        static const GDBusInterfaceVTable vtable{method_cb, nullptr, nullptr, {}};
        static const GDBusInterfaceVTable user_vtable{nullptr, user_property_cb, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/login1",
                                                          node->interfaces[0], &vtable, this,
                                                          nullptr, &failure);
        if (registration_ != 0) {
            user_registration_ =
                g_dbus_connection_register_object(connection_, fake_user_path, node->interfaces[1],
                                                  &user_vtable, this, nullptr, &failure);
        }
        g_dbus_node_info_unref(node);
        if (registration_ == 0 || user_registration_ == 0) {
            error_ = failure->message;
            g_error_free(failure);
            return;
        }
        if (!own_name(connection_, "org.freedesktop.login1")) error_ = "could not own the name";
    }
    ~FakeLogind() {
        for (int fd : inhibitor_ends_) ::close(fd);
        if (connection_ == nullptr) return;
        if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
        if (user_registration_ != 0)
            g_dbus_connection_unregister_object(connection_, user_registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    const std::string& error() const { return error_; }

    void lock(const char* path = fake_session_path) { session_signal(path, "Lock"); }
    void unlock(const char* path = fake_session_path) { session_signal(path, "Unlock"); }
    void locked_hint(bool value, const char* path = fake_session_path) {
        session_property("LockedHint", value, path);
    }
    // The session is in front (true) or another one took the seat (false).
    void active(bool value, const char* path = fake_session_path) {
        session_property("Active", value, path);
    }

private:
    void session_property(const char* name, bool value, const char* path) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, variant_type("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", name, g_variant_new_boolean(value));
        emit(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
             g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
    }

public:
    void prepare_for_sleep(bool starting) {
        emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
             g_variant_new("(b)", starting));
    }

    // The delay inhibitors handed out, oldest first, and whether the shell still holds one.
    std::size_t inhibitors() {
        std::lock_guard<std::mutex> held(mutex_);
        return inhibitor_ends_.size();
    }
    bool inhibitor_held(std::size_t index) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> held(mutex_);
            if (index >= inhibitor_ends_.size()) return false;
            fd = inhibitor_ends_[index];
        }
        pollfd end{fd, POLLIN, 0};
        // Every write end closed: the pipe reports a hang-up.
        return poll(&end, 1, 0) == 0;
    }
    std::vector<std::string> inhibit_calls() {
        std::lock_guard<std::mutex> held(mutex_);
        return inhibit_calls_;
    }
    // The session lookups asked for, in order: "GetSession 7", "GetSessionByPID",
    // "GetSession auto", "GetUser", "Display".
    std::vector<std::string> lookups() {
        std::lock_guard<std::mutex> held(mutex_);
        return lookups_;
    }

private:
    static constexpr const char* manager_xml = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetUser"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.login1.User">
    <property name="Display" type="(so)" access="read"/>
  </interface>
</node>)xml";

    void session_signal(const char* path, const char* member) {
        emit(path, "org.freedesktop.login1.Session", member, nullptr);
    }
    void emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
        g_dbus_connection_emit_signal(connection_, nullptr, path, interface, member, parameters,
                                      nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

    static void method_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeLogind*>(data);
        std::string name(method);
        auto no_session = [&](const char* error, const char* text) {
            g_dbus_method_invocation_return_dbus_error(invocation, error, text);
        };
        auto session = [&] {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", fake_session_path));
        };
        if (name == "GetSession") {
            const gchar* id = nullptr;
            g_variant_get(parameters, "(&s)", &id);
            self->note(std::string("GetSession ") + id);
            const std::string asked(id);
            const FakeLogindOptions& o = self->options_;
            if (asked == fake_session_id ||
                (asked == "auto" && o.knows_auto && (o.caller_in_session || o.display_session)))
                return session();
            no_session("org.freedesktop.login1.NoSuchSession", "no such session");
        } else if (name == "GetSessionByPID") {
            self->note("GetSessionByPID");
            if (self->options_.caller_in_session) return session();
            no_session("org.freedesktop.login1.NoSessionForPID",
                       "PID does not belong to any known session");
        } else if (name == "GetUser") {
            guint32 uid = 0;
            g_variant_get(parameters, "(u)", &uid);
            self->note("GetUser");
            if (uid != getuid())
                return no_session("org.freedesktop.login1.NoSuchUser", "no such user");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", fake_user_path));
        } else if (name == "Inhibit") {
            const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
            g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
            int ends[2];
            if (pipe(ends) != 0) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.test.Failed", "pipe");
                return;
            }
            GUnixFDList* list = g_unix_fd_list_new();
            gint index = g_unix_fd_list_append(list, ends[1], nullptr);
            ::close(ends[1]);  // the list keeps its own copy until the reply is sent
            {
                std::lock_guard<std::mutex> held(self->mutex_);
                self->inhibitor_ends_.push_back(ends[0]);
                self->inhibit_calls_.push_back(std::string(what) + " " + who + " " + mode);
            }
            g_dbus_method_invocation_return_value_with_unix_fd_list(
                invocation, g_variant_new("(h)", index), list);
            g_object_unref(list);
        }
    }

    static GVariant* user_property_cb(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar* property, GError**, gpointer data) {
        auto* self = static_cast<FakeLogind*>(data);
        self->note(property);
        // logind names no display session as ("", "/").
        if (!self->options_.display_session) return g_variant_new("(so)", "", "/");
        return g_variant_new("(so)", fake_session_id, fake_session_path);
    }

    void note(std::string lookup) {
        std::lock_guard<std::mutex> held(mutex_);
        lookups_.push_back(std::move(lookup));
    }

    FakeLogindOptions options_;
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    guint user_registration_ = 0;
    std::string error_;
    std::mutex mutex_;
    std::vector<int> inhibitor_ends_;
    std::vector<std::string> inhibit_calls_;
    std::vector<std::string> lookups_;
};

class FakeScreenSaver {
public:
    explicit FakeScreenSaver(const std::string& address) {
        connection_ = connect_to(address, &error_);
        if (connection_ == nullptr) return;
        if (!own_name(connection_, "org.freedesktop.ScreenSaver"))
            error_ = "could not own the name";
    }
    ~FakeScreenSaver() {
        if (connection_ == nullptr) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    FakeScreenSaver(const FakeScreenSaver&) = delete;
    FakeScreenSaver& operator=(const FakeScreenSaver&) = delete;

    const std::string& error() const { return error_; }

    void active_changed(bool active) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/ScreenSaver",
                                      "org.freedesktop.ScreenSaver", "ActiveChanged",
                                      g_variant_new("(b)", active), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    GDBusConnection* connection_ = nullptr;
    std::string error_;
};

}  // namespace vt::testing
