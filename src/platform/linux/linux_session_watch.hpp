// Linux adapter: lock and sleep from logind on the system bus — the Lock and Unlock
// signals and the LockedHint and Active properties of this process's session, or the
// user's display session when the process has none of its own (a session
// switched away from counts as locked), PrepareForSleep of the
// manager, held back by a delay inhibitor until the shell has told its pages — and the
// screen saver's ActiveChanged on the session bus, for desktops whose locker does not go
// through logind. One change is reported once, whichever of them tells it first.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/host.hpp"
#include "platform/session_watch.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace vt {

struct LinuxSessionWatchOptions {
    // D-Bus addresses; empty means the buses GIO names (the system bus honours
    // DBUS_SYSTEM_BUS_ADDRESS).
    std::string system_bus;
    std::string session_bus;
    // The logind session to watch; empty means $XDG_SESSION_ID, or else the session that
    // holds this process, or else (for a program started outside any session, in a
    // systemd user scope) the user's display session.
    std::string session_id;
    // Where the handler's work for the windows runs; a sleep is held until that has run,
    // or until sleep_hold has passed since the news came. None: the sleep is let go as
    // soon as the handler returns.
    Host* main = nullptr;
    std::chrono::milliseconds sleep_hold{1000};
    // Who holds back sleep, as logind lists the inhibitor.
    std::string application_name;
};

// Every method but stop() runs on the watch thread, which owns the buses' event source.
class LinuxSessionWatch final : public SessionWatch {
public:
    explicit LinuxSessionWatch(LinuxSessionWatchOptions options = {});
    ~LinuxSessionWatch() override;
    LinuxSessionWatch(const LinuxSessionWatch&) = delete;
    LinuxSessionWatch& operator=(const LinuxSessionWatch&) = delete;

    [[nodiscard]] Status open() override;
    // Succeeds once logind's session is found or a screen saver service is there; logind
    // coming or going later is followed by name-owner watching.
    [[nodiscard]] Status subscribe() override;
    ReadyWait wait_until_ready(std::chrono::nanoseconds at_most) override;
    // Returns when both buses have closed, or after stop().
    void run(const Handler& handler) override;

    // Ends run() and a wait from any thread; a later run() returns at once.
    void stop();

private:
    struct Bus {
        GDBusConnection* connection = nullptr;
        bool closed = false;
        std::vector<unsigned> name_watches;
        std::vector<unsigned> subscriptions;
        bool usable() const { return connection != nullptr && !closed; }
    };

    Status connect(Bus& bus, bool system);
    void drop(Bus& bus);
    bool name_has_owner(GDBusConnection* connection, const char* name);
    // The object path logind answers `method` with.
    Result<std::string> session_object(const char* method, GVariant* arguments);
    Result<std::string> display_session_of_user();
    Status find_session();
    void take_inhibitor();
    void release_inhibitor();
    void forget_logind();

    void on_name_appeared(GDBusConnection* connection);
    void on_name_vanished(GDBusConnection* connection);
    void on_signal(const char* path, const char* interface, const char* member,
                   GVariant* parameters);
    void on_closed(GDBusConnection* connection);
    void locked(bool now_locked);
    void deliver(SessionChange change);
    void going_to_sleep();

    static void name_appeared_cb(GDBusConnection*, const char*, const char*, void*);
    static void name_vanished_cb(GDBusConnection*, const char*, void*);
    static void signal_cb(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant*, void*);
    static void closed_cb(GDBusConnection*, int, void*, void*);

    LinuxSessionWatchOptions options_;
    GMainContext* context_ = nullptr;
    Bus system_;
    Bus session_;
    std::string session_path_;  // empty until logind named our session
    int inhibitor_ = -1;
    bool locked_ = false;
    bool ready_ = false;
    const Handler* handler_ = nullptr;
    std::atomic<bool> stopped_{false};
};

}  // namespace vt
