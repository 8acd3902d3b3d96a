// Test support: a private dbus-daemon per test, a client connection that calls methods
// and records signals while the test drives the main GLib context, and waiting with a
// deadline instead of sleeping.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/temp_folder.hpp"

namespace vt::testing {

inline constexpr std::chrono::seconds bus_timeout{30};

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

inline const GVariantType* variant_type(const char* type_string) {
    return reinterpret_cast<const GVariantType*>(type_string);
}

// Iterates the main context until done() holds or the deadline passes; a short timer
// keeps the blocking iteration from waiting past the deadline when nothing happens.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = bus_timeout) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    guint ticker = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool reached = done();
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        reached = done();
    }
    g_source_remove(ticker);
    return reached;
}

// Lets queued work on the main context run (teardown callbacks, late replies).
inline void drain_main_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A session bus of the test's own, killed when the object goes away. It starts no
// service on demand: a name the test did not put there stays absent. With the system's
// service folders, a client asking for the accessibility bus (WebKit's UI process does)
// would start at-spi-bus-launcher and at-spi2-registryd, which outlive the test holding
// its output pipe, so ctest waits for them for ever.
class PrivateBus {
public:
    static constexpr const char* not_installed = "dbus-daemon is not installed";

    PrivateBus() : config_(write_config(folder_)), daemon_(start(config_)) {
        if (daemon_.not_installed())
            error_ = not_installed;
        else if (!daemon_.error().empty())
            error_ = daemon_.error();
    }

    const std::string& address() const { return daemon_.line(); }
    const std::string& error() const { return error_; }

private:
    static std::string write_config(const TempFolder& folder) {
        auto path = folder / "bus.conf";
        write_bytes(path,
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
                    "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n");
        return path.string();
    }
    static DaemonProcess start(const std::string& config) {
        return DaemonProcess({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                              "--print-address=1"},
                             DaemonProcess::Report::stdout_line, bus_timeout);
    }

    TempFolder folder_;
    std::string config_;
    DaemonProcess daemon_;
    std::string error_;
};

inline GDBusConnection* connect_to(const std::string& address, std::string* error) {
    GError* failure = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (connection == nullptr && failure != nullptr) {
        *error = failure->message;
        g_error_free(failure);
    }
    return connection;
}

struct Signal {
    std::string sender;
    std::string path;
    std::string member;
    VariantPtr parameters;
};

// A plain bus client: calls methods asynchronously while driving the main context (the
// objects under test answer on that same context) and records every signal it sees.
class BusClient {
public:
    explicit BusClient(const std::string& address) {
        connection_ = connect_to(address, &error_);
        if (connection_ == nullptr) return;
        subscription_ = g_dbus_connection_signal_subscribe(
            connection_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
               const gchar* member, GVariant* parameters, gpointer self) {
                static_cast<BusClient*>(self)->signals.push_back(
                    Signal{sender != nullptr ? sender : "", path, member,
                           VariantPtr(g_variant_ref(parameters))});
            },
            this, nullptr);
    }
    ~BusClient() {
        if (connection_ == nullptr) return;
        g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    GDBusConnection* connection() const { return connection_; }
    const std::string& error() const { return error_; }

    struct Reply {
        VariantPtr value;   // set on success
        std::string error;  // set on failure
        bool done = false;
    };

    Reply call(const std::string& destination, const std::string& path,
               const std::string& interface, const std::string& method,
               GVariant* parameters = nullptr) {
        auto reply = std::make_shared<Reply>();
        g_dbus_connection_call(
            connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* held = static_cast<std::shared_ptr<Reply>*>(data);
                GError* failure = nullptr;
                GVariant* value = g_dbus_connection_call_finish(
                    reinterpret_cast<GDBusConnection*>(source), result, &failure);
                if (value != nullptr) {
                    (*held)->value.reset(value);
                } else {
                    (*held)->error = failure != nullptr ? failure->message : "failed";
                    if (failure != nullptr) g_error_free(failure);
                }
                (*held)->done = true;
                delete held;
            },
            new std::shared_ptr<Reply>(reply));
        if (!wait_until([&] { return reply->done; })) reply->error = "no reply in time";
        return std::move(*reply);
    }

    // The property's value (unwrapped from its variant), or null with the error in *error.
    VariantPtr property(const std::string& destination, const std::string& path,
                        const std::string& interface, const std::string& name,
                        std::string* error = nullptr) {
        auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", interface.c_str(), name.c_str()));
        if (!reply.value) {
            if (error != nullptr) *error = reply.error;
            return nullptr;
        }
        GVariant* inner = nullptr;
        g_variant_get(reply.value.get(), "(v)", &inner);
        return VariantPtr(inner);
    }

    bool name_has_owner(const std::string& name) {
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameHasOwner", g_variant_new("(s)", name.c_str()));
        gboolean owned = FALSE;
        if (reply.value) g_variant_get(reply.value.get(), "(b)", &owned);
        return owned != FALSE;
    }

    std::vector<const Signal*> signals_named(const std::string& member) const {
        std::vector<const Signal*> found;
        for (const auto& each : signals)
            if (each.member == member) found.push_back(&each);
        return found;
    }

    std::vector<Signal> signals;

private:
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    std::string error_;
};

}  // namespace vt::testing
