// Test support for the toast tests: a notification service of the test's own, serving
// org.freedesktop.Notifications on a thread and context of its own and recording what it is
// asked, at once or, as a slow or just-started service does, after a while. The test's bus
// starts no service on demand, so no notification daemon installed on the machine answers
// in its place.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/dbus_test_bus.hpp"
#include "support/temp_folder.hpp"

namespace vt::testing {

// One recorded Notify call: the fields follow the method's arguments in order, and id is what the
// service answered.
struct NotifyCall {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // each value printed as GVariant text
    std::int32_t expire_timeout = 0;
    std::uint32_t id = 0;  // what the service answered
};

// Construction starts run() on its own thread and waits until run() has connected, registered the
// object and asked for the name, or until bus_timeout passes. owns_name tells whether the name was
// taken. Destruction quits the loop and joins the thread.
class NotificationServer {
public:
    // answer_after: how long GetCapabilities and Notify take to answer.
    NotificationServer(std::string address, std::vector<std::string> capabilities,
                       std::chrono::milliseconds answer_after = std::chrono::milliseconds(0))
        : address_(std::move(address)),
          capabilities_(std::move(capabilities)),
          answer_after_(answer_after) {
        // The thread is started before the wait; run() sets started_ under mutex_ and notifies
        // changed_, and the predicate covers a notification that comes before the wait begins.
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> held(mutex_);
        changed_.wait_for(held, bus_timeout, [this] { return started_; });
    }
    ~NotificationServer() {
        // Quitting the loop lets run() go on to close the bus and free its context on its own
        // thread before join returns.
        if (loop_ != nullptr) g_main_loop_quit(loop_);
        thread_.join();
    }
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    bool owns_name() {
        std::lock_guard<std::mutex> held(mutex_);
        return owned_;
    }
    std::vector<NotifyCall> notified() {
        std::lock_guard<std::mutex> held(mutex_);
        return notified_;
    }
    std::vector<std::uint32_t> closed() {
        std::lock_guard<std::mutex> held(mutex_);
        return closed_;
    }
    // How many times it was asked for its capabilities.
    std::size_t capability_requests() {
        std::lock_guard<std::mutex> held(mutex_);
        return capability_requests_;
    }
    // Notify calls answered so far.
    std::size_t notify_answers() {
        std::lock_guard<std::mutex> held(mutex_);
        return notify_answers_;
    }

    // The user clicks a notification: the service reports the action, then (as services
    // do after the default action) the closing.
    void click(std::uint32_t id, const char* action = "default", bool then_close = true) {
        emit("ActionInvoked", g_variant_new("(us)", id, action));
        if (then_close) emit("NotificationClosed", g_variant_new("(uu)", id, 2u));
    }

private:
    // A null destination broadcasts the signal. The flush sends it before emit returns, so a test
    // that clicks and then waits knows the signal has already left. emit is called both from the
    // test thread, through click, and from the service thread, through CloseNotification.
    void emit(const char* member, GVariant* parameters) {
        g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", member, parameters, nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    // Answers now, or after answer_after_ from the service's own context.
    void answer(GDBusMethodInvocation* invocation, GVariant* value, bool is_notify) {
        // notify_answers_ grows when a Notify reply is sent, not when the call arrives. A test can
        // therefore tell a call that is recorded but not yet answered from one that has been
        // answered.
        auto counted = [this, is_notify] {
            if (!is_notify) return;
            std::lock_guard<std::mutex> held(mutex_);
            ++notify_answers_;
        };
        if (answer_after_.count() == 0) {
            counted();
            g_dbus_method_invocation_return_value(invocation, value);
            return;
        }
        struct Later {
            NotificationServer* server;
            GDBusMethodInvocation* invocation;
            GVariant* value;
            bool is_notify;
        };
        // The handler's reference to the invocation passes to the timer.
        auto* later = new Later{this, invocation, g_variant_ref_sink(value), is_notify};
        // The timer is attached to this thread's default context, the one run() pushed, so the
        // delayed answer is sent from the service thread.
        GSource* timer = g_timeout_source_new(static_cast<guint>(answer_after_.count()));
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                auto* each = static_cast<Later*>(data);
                if (each->is_notify) {
                    std::lock_guard<std::mutex> held(each->server->mutex_);
                    ++each->server->notify_answers_;
                }
                g_dbus_method_invocation_return_value(each->invocation, each->value);
                // Returning a value uses up the invocation's reference. Clearing it keeps the
                // destroy function from dropping it a second time. If the source is destroyed
                // without firing, the destroy function drops the reference instead.
                each->invocation = nullptr;  // the answer took the reference
                return G_SOURCE_REMOVE;
            },
            later,
            [](gpointer data) {
                auto* each = static_cast<Later*>(data);
                if (each->invocation != nullptr) g_object_unref(each->invocation);
                g_variant_unref(each->value);
                delete each;
            });
        g_source_attach(timer, g_main_context_get_thread_default());
        // After attaching, the context holds the source, so dropping this reference still lets the
        // destroy function run later.
        g_source_unref(timer);
    }

    void method(const gchar* name, GVariant* parameters, GDBusMethodInvocation* invocation) {
        std::string_view method_name(name);
        if (method_name == "GetCapabilities") {
            {
                std::lock_guard<std::mutex> held(mutex_);
                ++capability_requests_;
            }
            GVariantBuilder caps;
            g_variant_builder_init(&caps, variant_type("as"));
            for (const auto& each : capabilities_) g_variant_builder_add(&caps, "s", each.c_str());
            answer(invocation, g_variant_new("(as)", &caps), false);
        } else if (method_name == "Notify") {
            NotifyCall call;
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            GVariantIter* actions = nullptr;
            GVariantIter* hints = nullptr;
            // The &s formats borrow strings from parameters, which stay valid while this handler
            // runs; they are copied into call below. The as and a{sv} arguments come back as
            // iterators that must be freed.
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &call.replaces_id, &icon,
                          &summary, &body, &actions, &hints, &call.expire_timeout);
            call.app_name = app;
            call.app_icon = icon;
            call.summary = summary;
            call.body = body;
            const gchar* action = nullptr;
            while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
                // The TRUE argument prints values as GVariant text, so a boolean hint reads true
                // and a string hint keeps its quotes, as in 'ai.vellumtide.talk'.
                gchar* text = g_variant_print(value, TRUE);
                call.hints[key] = text;
                g_free(text);
                g_variant_unref(value);
            }
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            {
                std::lock_guard<std::mutex> held(mutex_);
                // A nonzero replaces_id is answered as it stands. Otherwise the counter goes up
                // from 1: the first two new calls get 1 and 2, and a call replacing 1 gets 1 back
                // without moving the counter.
                call.id = call.replaces_id != 0 ? call.replaces_id : ++last_id_;
                notified_.push_back(call);
            }
            answer(invocation, g_variant_new("(u)", call.id), true);
        } else if (method_name == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(parameters, "(u)", &id);
            {
                std::lock_guard<std::mutex> held(mutex_);
                closed_.push_back(id);
            }
            // The reply is sent first, and then the closing signal is broadcast, as the service
            // reports a notification closed by a call.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
        } else {
            // Any other method name gets a D-Bus UnknownMethod error.
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        }
    }

    void run() {
        // Pushing a context of its own as the thread default makes the connection, its method
        // calls and the answer timers dispatch on this thread's loop and not on the test's main
        // context.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        std::string error;
        // If the connection fails, bus_ stays null. The loop still runs and started_ is still set,
        // so the constructor returns at once, and owns_name reports false.
        bus_ = connect_to(address_, &error);
        static const char* xml =
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method>"
            "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // Only method calls are handled; the interface has no properties.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                static_cast<NotificationServer*>(self)->method(name, parameters, invocation);
            },
            nullptr,
            nullptr,
            {}};
        bool owned = false;
        if (bus_ != nullptr) {
            g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
            // A synchronous call that waits up to 10 s for the bus daemon's reply before the
            // service reports itself started.
            GVariant* reply = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                variant_type("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;  // primary owner
                g_variant_unref(reply);
            }
        }
        // The loop is created before started_ is set, so once the constructor has returned, the
        // destructor sees loop_ and can quit it.
        loop_ = g_main_loop_new(context, FALSE);
        {
            std::lock_guard<std::mutex> held(mutex_);
            owned_ = owned;
            started_ = true;
        }
        changed_.notify_all();
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        // The connection is closed only after the loop has stopped, so no method call can reach
        // this object once teardown begins.
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string address_;
    std::vector<std::string> capabilities_;
    std::chrono::milliseconds answer_after_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // started_ and owned_ are set once in run() under mutex_; the counters and lists below are
    // also guarded by mutex_, because the test thread reads them while the service thread writes.
    bool started_ = false;
    bool owned_ = false;
    GDBusConnection* bus_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::uint32_t last_id_ = 0;
    std::vector<NotifyCall> notified_;
    std::vector<std::uint32_t> closed_;
    std::size_t capability_requests_ = 0;
    std::size_t notify_answers_ = 0;
};

}  // namespace vt::testing
