// A StatusNotifierWatcher on a private bus, as a panel runs it: the tests that look at the
// tray icon from the host's side start one and see what registers with it.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/dbus_test_bus.hpp"

namespace vt::testing {

// Runs a StatusNotifierWatcher on its own connection to a test bus address. The constructor
// connects, exports the interface described by this XML at /StatusNotifierWatcher, and asks for
// the watcher's well-known name. Each RegisterStatusNotifierItem call is appended to `registered`
// together with its sender. Name ownership is granted asynchronously, so a test calls ready() to
// wait for `owned` before it expects registrations.
inline constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// A StatusNotifierWatcher as a panel runs it, recording what registers.
class TestWatcher {
public:
    explicit TestWatcher(const std::string& address) {
        std::string error;
        connection_ = testing::connect_to(address, &error);
        // On a failed connection every other member keeps its default, and both the destructor and
        // ready() check connection_ for null.
        if (connection_ == nullptr) return;
        info_ = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
        // The table is static so it outlives the registration; each instance reaches the callbacks
        // through the user-data pointer, this.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
               gpointer self) {
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    // "&s" borrows the string from parameters; constructing the Registration
                    // copies it.
                    g_variant_get(parameters, "(&s)", &service);
                    static_cast<TestWatcher*>(self)->registered.push_back({sender, service});
                }
                // Every method call, RegisterStatusNotifierHost included, is answered with an
                // empty reply whatever its name.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
               GError**, gpointer) -> GVariant* {
                std::string_view name = property;
                if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                if (name == "ProtocolVersion") return g_variant_new_int32(0);
                // Any other property, RegisteredStatusNotifierItems among them, reads as an empty
                // string array rather than the recorded registrations.
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                          info_->interfaces[0], &vtable, this,
                                                          nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<TestWatcher*>(self)->owned = true;
            },
            nullptr, this, nullptr);
    }
    ~TestWatcher() {
        if (connection_ == nullptr) return;
        // The name and object are released before the connection is closed and unreferenced, and
        // the node info goes last because the registration used its interface.
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(info_);
        testing::drain_main_context();
    }
    TestWatcher(const TestWatcher&) = delete;
    TestWatcher& operator=(const TestWatcher&) = delete;

    bool ready() {
        // Gives false at once when the constructor could not connect.
        return connection_ != nullptr && wait_until([this] { return owned; });
    }

    struct Registration {
        std::string sender;
        std::string service;
    };
    std::vector<Registration> registered;
    bool owned = false;

private:
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
};

}  // namespace vt::testing
