/*
 * Serves org.freedesktop.Notifications on the given bus from a thread of its own. The constructor
 * starts run() and waits up to 30 s for it to report ready. run() connects, registers the object,
 * asks for the name without queueing and then runs a private main loop, whose method calls arrive
 * in on_call. Notify calls are recorded under the mutex, and click() emits the daemon's signals on
 * the same connection. The destructor waits for ready, quits the loop through its context, joins
 * the thread and frees the context.
 */
#include "notification_service.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "support/dbus_test_bus.hpp"

namespace vt::e2e {

namespace {

// Notify's eight in-arguments, in this order, are what on_call's g_variant_get format unpacks; the
// two must change together.
constexpr const char* service_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

}  // namespace

// The mutex guards ready, error, shown, last_id and bus as click() reads it; the other fields
// belong to the service thread once it runs.
struct NotificationService::Impl {
    std::string address;
    std::vector<std::string> capabilities;
    std::thread thread;
    mutable std::mutex mutex;
    std::condition_variable ready_changed;
    bool ready = false;
    // Not empty from the start, so a service whose thread never reports ready within the
    // constructor's wait still reads as failed.
    std::string error = "the notification service did not start";
    std::vector<ShownNotification> shown;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    // Pre-incremented in on_call, so ids start at 1 and 0 is never answered; `replaces` is not
    // consulted, so every Notify gets a new id.
    std::uint32_t last_id = 0;
    GDBusConnection* bus = nullptr;  // set before ready, gone after the loop ends

    // Runs on the service thread. Methods other than GetCapabilities and Notify (here only
    // CloseNotification) get an empty reply.
    void on_call(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        if (method == "GetCapabilities") {
            GVariantBuilder list;
            g_variant_builder_init(&list, testing::variant_type("as"));
            for (const auto& capability : capabilities)
                g_variant_builder_add(&list, "s", capability.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
            return;
        }
        if (method != "Notify") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const gchar* app = nullptr;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        // The "&s" strings borrow from parameters and stay valid until this call returns; they
        // become std::string only in the push_back below. The two iterators are owned here and
        // freed after use.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                      &actions, &hints, &timeout);
        std::vector<std::string> action_list;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) action_list.emplace_back(action);
        std::uint32_t id = 0;
        {
            std::lock_guard held(mutex);
            id = ++last_id;
            // Hints and timeout are read but not recorded.
            shown.push_back({app, summary, body, id, std::move(action_list)});
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    void run() {
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        std::string failure;
        bus = testing::connect_to(address, &failure);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(service_xml, nullptr);
        // Only method_call is set; `self` is the Impl pointer passed as user data at registration.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                static_cast<Impl*>(self)->on_call(method, parameters, invocation);
            },
            nullptr,
            nullptr,
            {}};
        bool owned = false;
        if (bus != nullptr) {
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
            GError* request_error = nullptr;
            // DBUS_NAME_FLAG_DO_NOT_QUEUE: a name we cannot have now is a failure.
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                testing::variant_type("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                &request_error);
            if (reply != nullptr) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
                g_variant_unref(reply);
                if (!owned) failure = "org.freedesktop.Notifications is owned by another client";
            } else {
                failure = request_error != nullptr ? request_error->message : "RequestName failed";
            }
            if (request_error != nullptr) g_error_free(request_error);
        }
        // The loop is made before ready is set, so the destructor, which waits for ready, always
        // finds impl_->loop set.
        loop = g_main_loop_new(context, FALSE);
        {
            std::lock_guard held(mutex);
            ready = true;
            // Empty only when RequestName made this connection the primary owner.
            error = owned ? std::string() : "notification service: " + failure;
        }
        ready_changed.notify_all();
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            std::lock_guard held(mutex);
            // Unref and reset under the mutex, so click() either finishes with the live connection
            // first or then sees null and does nothing.
            g_object_unref(bus);
            bus = nullptr;
        }
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(context);
    }
};

NotificationService::NotificationService(const std::string& bus_address,
                                         std::vector<std::string> capabilities)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = bus_address;
    impl_->capabilities = std::move(capabilities);
    // A raw pointer is enough: the destructor joins this thread before impl_ is destroyed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    std::unique_lock held(impl_->mutex);
    // If the 30 s run out, the constructor returns anyway and error() still holds the initial
    // message.
    impl_->ready_changed.wait_for(held, std::chrono::seconds(30), [this] { return impl_->ready; });
}

NotificationService::~NotificationService() {
    // The loop exists once ready is set; quitting through the context reaches it even if
    // run() has not entered it yet.
    {
        std::unique_lock held(impl_->mutex);
        // Unlike the constructor, this wait has no limit.
        impl_->ready_changed.wait(held, [this] { return impl_->ready; });
    }
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
    g_main_context_unref(impl_->context);
}

const std::string& NotificationService::error() const {
    std::lock_guard held(impl_->mutex);
    return impl_->error;
}

std::vector<ShownNotification> NotificationService::shown() const {
    std::lock_guard held(impl_->mutex);
    return impl_->shown;
}

void NotificationService::click(std::uint32_t id) {
    std::lock_guard held(impl_->mutex);
    if (impl_->bus == nullptr) return;
    // The id is not checked against shown; 2 is the closed-reason sent after ActionInvoked
    // "default". No destination is given, so both signals go out as broadcasts.
    for (auto [member, parameters] :
         {std::pair{"ActionInvoked", g_variant_new("(us)", id, "default")},
          std::pair{"NotificationClosed", g_variant_new("(uu)", id, 2u)}}) {
        g_dbus_connection_emit_signal(impl_->bus, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", member, parameters, nullptr);
    }
    // Flushing makes sure both signals have left before click() returns.
    g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

}  // namespace vt::e2e
