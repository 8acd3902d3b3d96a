/*
 * Opens a new blocking connection of the caller's own to the bus at an address, first looking up
 * the session bus's address when the given one is empty. Failures come back as text.
 */
#include "platform/linux/own_bus_connection.hpp"

namespace vt {

namespace {

// Takes ownership of the error and frees it, so each GError is freed exactly once; a null error
// still yields a reason.
std::string take_message(GError* error) {
    if (error == nullptr) return "no reason given";
    std::string message = error->message;
    g_error_free(error);
    return message;
}

}  // namespace

Result<GDBusConnection*> open_own_session_connection(const std::string& address) {
    GError* error = nullptr;
    std::string target = address;
    if (target.empty()) {
        gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (session == nullptr)
            return fail("Couldn't find the session bus: " + take_message(error));
        target = session;
        g_free(session);
    }
    // Authenticates as a client and registers with the bus.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        target.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr)
        return fail("Couldn't connect to the session bus: " + take_message(error));
    return connection;
}

}  // namespace vt
