// The small Linux desktop adapters against the real things: folders from the XDG
// variables, the autostart entry as desktop environments read it, GIO's default handler
// for a link, org.freedesktop.Notifications on a private bus, and named threads.
#include <gio/gio.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/linux_desktop.hpp"
#include "platform/linux/linux_paths.hpp"
#include "platform/linux/linux_threads.hpp"
#include "platform/linux/session_type.hpp"
#include "support/dbus_test_bus.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

// The program passes its build settings; the tests name the product the same way.
const AppIdentity product{"Vellumtide Talk", "ai.vellumtide.talk"};

// Sets (or unsets, for none) environment variables for one test and restores them.
class Environment {
public:
    // The first call for a name records its value from before the test, and later calls for that
    // name keep that record, so the destructor restores the original rather than an intermediate
    // value; a nullopt value unsets the variable.
    void set(const std::string& name, std::optional<std::string> value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    // Puts back every variable that set touched: a recorded string is written back and a recorded
    // absence is unset again.
    ~Environment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    // Keyed by variable name; nullopt records that the variable was unset before the first set.
    std::map<std::string, std::optional<std::string>> saved_;
};

// A uniquely named directory under the system temp folder that lives as long as the object and is
// deleted with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the trailing XXXXXX in place, which is why a mutable std::string buffer
        // is passed through data().
        std::string pattern = (fs::temp_directory_path() / "vt-desktop-XXXXXX").string();
        // On success mkdtemp returns the same buffer, which now names the directory it created.
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads the whole file as bytes; a missing file yields an empty string, which the link test relies
// on to mean "not written yet".
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are created first, and an existing file is overwritten; the temporary stream is
// flushed and closed at the end of the statement.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// --- folders ---

TEST(LinuxPaths, FollowTheXdgVariablesAndHome) {
    // The first three fields are the values of XDG_CONFIG_HOME, XDG_DATA_HOME and HOME, with
    // nullopt meaning unset; the last two are the expected folders, with nullopt meaning no folder
    // is expected.
    struct Case {
        std::optional<std::string> config, data, home;
        std::optional<std::string> settings, local;
    };
    // For example, in the fourth case XDG_CONFIG_HOME=/cfg with no data variable and no HOME: the
    // settings folder comes from /cfg, but local data has no base and must be empty. In the last
    // case a relative HOME counts as no base at all.
    for (const auto& c : std::initializer_list<Case>{
             {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/ai.vellumtide.talk",
              "/home/u/.local/share/ai.vellumtide.talk"},
             {"/cfg", "/dat", "/home/u", "/cfg/ai.vellumtide.talk", "/dat/ai.vellumtide.talk"},
             // Relative and empty values are not valid base directories.
             {"cfg", "", "/home/u", "/home/u/.config/ai.vellumtide.talk",
              "/home/u/.local/share/ai.vellumtide.talk"},
             {"/cfg", std::nullopt, std::nullopt, "/cfg/ai.vellumtide.talk", std::nullopt},
             {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
             {std::nullopt, std::nullopt, "relative/home", std::nullopt, std::nullopt}}) {
        // Labels each failure with the three inputs, printing "-" for an unset one.
        SCOPED_TRACE(c.config.value_or("-") + " " + c.data.value_or("-") + " " +
                     c.home.value_or("-"));
        // A fresh Environment in each iteration, so each case's variables are restored before the
        // next case sets its own.
        Environment env;
        env.set("XDG_CONFIG_HOME", c.config);
        env.set("XDG_DATA_HOME", c.data);
        env.set("HOME", c.home);
        LinuxPaths paths(product.identifier);
        auto settings = paths.settings_folder();
        auto local = paths.local_data_folder();
        // Both sides are compared as optional strings, so a missing folder and a wrong path both
        // show up as different values.
        EXPECT_EQ(settings ? std::optional(settings->string()) : std::nullopt, c.settings);
        EXPECT_EQ(local ? std::optional(local->string()) : std::nullopt, c.local);
    }
}

// --- autostart ---

// What a desktop session would run: the Exec value unescaped as a string, field codes
// resolved, then split into arguments by the quoting rules (GLib's shell parser applies
// the same rules inside double quotes).
std::vector<std::string> exec_arguments(const fs::path& entry) {
    // The key file is freed on every path; an entry that fails to load gives an empty vector,
    // which never equals an expected argument list.
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> args;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
        // g_key_file_get_string undoes the key-file escapes; a missing Exec key gives null, and
        // that becomes an empty command.
        char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        std::string command = exec ? exec : "";
        g_free(exec);
        // Turns each "%%" into "%", resuming one past the replacement so a "%" just produced is
        // not paired again: "%%%%" becomes "%%", not "%", and "100%%" becomes "100%".
        for (auto at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1))
            command.replace(at, 2, "%");
        int argc = 0;
        char** argv = nullptr;
        // A command that cannot be split, such as one with an unmatched quote or an empty string,
        // fails to parse and leaves args empty.
        if (g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) {
            for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
            g_strfreev(argv);
        }
    }
    g_key_file_free(file);
    return args;
}

// Each path carries characters that need escaping in an Exec value: spaces, quotes, $, backtick,
// backslash, %, a tab and non-ASCII text. Each one must come back as exactly the first argument.
TEST(LinuxAutostart, EntryStartsTheProgramWithTheFlagWhateverItsPath) {
    for (std::string program :
         {"/usr/bin/vellumtide-talk", "/opt/Vellumtide Talk/vellumtide-talk",
          "/home/a\"b/c$d/e`f/g\\h/100%/i'j/(k)", "/tmp/tab\there/x", "/tmp/ünïcødé/x"}) {
        SCOPED_TRACE(program);
        // A new config folder per path, so each entry is written from scratch.
        TempFolder config;
        Environment env;
        env.set("XDG_CONFIG_HOME", config.path().string());
        LinuxAutostart autostart(product, fs::path{program});
        ASSERT_TRUE(autostart.enable());
        // The entry is expected under the config base's autostart folder, named after the product
        // identifier.
        auto entry = config.path() / "autostart" / "ai.vellumtide.talk.desktop";
        EXPECT_EQ(exec_arguments(entry), (std::vector<std::string>{program, "--autostarted"}));
        auto text = read_file(entry);
        // The display name has to be written on a line of its own, without quoting.
        EXPECT_NE(text.find("\nName=Vellumtide Talk\n"), std::string::npos) << text;
        // rfind at position 0 is a starts-with check: the group header must be the very first
        // line.
        EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    }
    // This path must be refused when the Exec argument is built.
    auto refused = desktop_exec_argument("/tmp/\xff\xfe/x");
    EXPECT_FALSE(refused);
}

TEST(LinuxAutostart, EnableDisableAndReadBack) {
    TempFolder config;
    Environment env;
    env.set("XDG_CONFIG_HOME", config.path().string());
    auto entry = config.path() / "autostart" / "ai.vellumtide.talk.desktop";
    LinuxAutostart autostart(product, fs::path{"/usr/bin/vellumtide-talk"});

    // Before any enable there is no entry, so is_enabled reports false.
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_TRUE(autostart.disable()) << "nothing to remove is fine";
    ASSERT_TRUE(autostart.enable());
    // Enabling over an existing entry still succeeds.
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);
    std::vector<std::string> files;
    // Listing the folder catches any staging file left beside the entry.
    for (const auto& item : fs::directory_iterator(entry.parent_path()))
        files.push_back(item.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"ai.vellumtide.talk.desktop"})
        << "one entry, no leftovers";

    ASSERT_TRUE(autostart.disable());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(autostart.is_enabled(), false);

    // Entries switched off by the desktop, or that are not files, do not count.
    for (std::string off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        SCOPED_TRACE(off);
        // A hand-written entry carrying one of the desktop's switches that turn autostart off.
        write_file(entry, "[Desktop Entry]\nType=Application\nExec=x --autostarted\n" + off + "\n");
        EXPECT_EQ(autostart.is_enabled(), false);
        ASSERT_TRUE(autostart.enable());
        EXPECT_EQ(autostart.is_enabled(), true) << "enabling rewrites the entry";
    }
    // Only the [Desktop Entry] group is read: Hidden=true in another group does not switch the
    // entry off.
    write_file(entry, "[Other Group]\nHidden=true\n[Desktop Entry]\nHidden=false\n");
    EXPECT_EQ(autostart.is_enabled(), true);
    ASSERT_TRUE(autostart.disable());
    // Puts a directory where the entry file would be.
    fs::create_directories(entry);
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_FALSE(autostart.enable()) << "a folder in the way is not replaced";
    EXPECT_TRUE(autostart.disable()) << "no entry is registered";
    EXPECT_TRUE(fs::is_directory(entry)) << "and the folder is not ours to delete";
}

// Links planted where the entry is written: at its temporary name, which it is staged
// under, and at its own name. Neither is followed; what they point to is left as it was and
// a real entry takes the name.
TEST(LinuxAutostart, APlantedLinkIsReplacedNeverWrittenThrough) {
    // Two passes: the first plants the link at the staging name (entry plus ".tmp"), the second at
    // the entry name itself.
    TempFolder config;
    Environment env;
    env.set("XDG_CONFIG_HOME", config.path().string());
    const auto entry = config.path() / "autostart" / "ai.vellumtide.talk.desktop";
    const auto victim = config.path() / "bashrc";
    for (const auto& planted : {fs::path(entry.string() + ".tmp"), entry}) {
        SCOPED_TRACE(planted.filename().string());
        write_file(victim, "export PATH=/usr/bin\n");
        fs::create_directories(entry.parent_path());
        // Clears the entry left by the previous pass so that the link can be created; on the first
        // pass there is nothing to remove.
        fs::remove(entry);
        // The victim is rewritten each pass, so its unchanged content proves that enable never
        // wrote through the link.
        fs::create_symlink(victim, planted);
        LinuxAutostart autostart(product, fs::path{"/usr/bin/vellumtide-talk"});
        ASSERT_TRUE(autostart.enable());
        EXPECT_EQ(read_file(victim), "export PATH=/usr/bin\n");
        // symlink_status does not follow links, so this shows the name now holds a regular file
        // and not the planted link.
        EXPECT_EQ(fs::symlink_status(entry).type(), fs::file_type::regular);
        EXPECT_EQ(exec_arguments(entry),
                  (std::vector<std::string>{"/usr/bin/vellumtide-talk", "--autostarted"}));
        // Checked with symlink_status so that even a dangling link at the staging name counts;
        // after enable nothing may remain there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(entry.string() + ".tmp"))));
    }
}

TEST(LinuxAutostart, FailsWithoutAPlaceForTheEntry) {
    TempFolder config;
    Environment env;
    // A regular file used as the config base, so no autostart folder can be created under it.
    write_file(config.path() / "file", "x");
    env.set("XDG_CONFIG_HOME", (config.path() / "file").string());
    LinuxAutostart blocked(product, fs::path{"/usr/bin/vellumtide-talk"});
    EXPECT_FALSE(blocked.enable());

    // With neither XDG_CONFIG_HOME nor HOME set there is no config base, so enable, disable and
    // is_enabled all fail.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_FALSE(blocked.enable());
    EXPECT_FALSE(blocked.disable());
    EXPECT_FALSE(blocked.is_enabled());

    env.set("XDG_CONFIG_HOME", config.path().string());
    // With no program path there is nothing to put in Exec, so enable fails even though the folder
    // is usable.
    LinuxAutostart unknown_program(product, std::nullopt);
    EXPECT_FALSE(unknown_program.enable());
    EXPECT_EQ(LinuxAutostart(product).is_enabled(), false) << "the default finds this program";
    EXPECT_TRUE(LinuxAutostart(product).enable());
    EXPECT_EQ(
        exec_arguments(config.path() / "autostart" / "ai.vellumtide.talk.desktop"),
        (std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "--autostarted"}));
}

// --- opening links ---

TEST(LinuxUrlOpener, HandsTheLinkToTheSchemesDefaultHandler) {
    // A handler installed for this test only: it writes the link it was given to a file.
    TempFolder home;
    // XDG data and config homes point into the temp folder, and the system-wide lists point at a
    // folder that does not exist, so GIO sees only the handler and defaults written here.
    Environment env;
    env.set("XDG_DATA_HOME", (home.path() / "data").string());
    env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
    env.set("XDG_DATA_DIRS", (home.path() / "none").string());
    env.set("XDG_CONFIG_DIRS", (home.path() / "none").string());
    auto received = home.path() / "received";
    // The Exec line runs sh -c with the link as $1; the single quotes keep $1 for the inner shell,
    // %% in the entry yields printf's %s, and %u is replaced by the link.
    write_file(home.path() / "data/applications/vt-test-handler.desktop",
               "[Desktop Entry]\nType=Application\nName=Test handler\n"
               "Exec=sh -c 'printf %%s \"$1\" > " +
                   received.string() + "' sh %u\nMimeType=x-scheme-handler/vt-test;\n");
    // Makes the test handler the default for the vt-test scheme.
    write_file(home.path() / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/vt-test=vt-test-handler.desktop\n");

    LinuxUrlOpener opener;
    // open_url only launches the handler, which runs on its own, so the file is polled for below.
    ASSERT_TRUE(opener.open_url("vt-test:/l/chat/0/0?users=a%40b.example&message=Hi"));
    // Polls every 20 ms for up to 30 s, until the handler has written something.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_file(received).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The link must arrive byte for byte, including its %40 escape.
    EXPECT_EQ(read_file(received), "vt-test:/l/chat/0/0?users=a%40b.example&message=Hi");

    // A scheme with no registered handler makes open_url fail.
    auto unhandled = opener.open_url("vt-nothing-handles-this:/x");
    EXPECT_FALSE(unhandled);
}

// --- notifications ---

// org.freedesktop.Notifications on its own thread and context, as a notification
// daemon would serve it; it records every Notify call.
class FakeNotificationServer {
public:
    // Starts run() on its own thread and waits up to 30 s for it to report ready. The predicate
    // also covers ready_ being set before the wait starts; on a timeout the constructor returns
    // anyway, and ready() then reports the outcome.
    explicit FakeNotificationServer(std::string address) : address_(std::move(address)) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> held(mutex_);
        ready_cv_.wait_for(held, std::chrono::seconds(30), [this] { return ready_; });
    }
    // Quitting the loop lets run() close the connection and release its context, and join waits
    // for that.
    ~FakeNotificationServer() {
        if (loop_ != nullptr) g_main_loop_quit(loop_);
        thread_.join();
    }

    // Only the Notify arguments the test checks; icon, actions and hints are dropped.
    struct Call {
        std::string app_name, summary, body;
        std::uint32_t replaces = 0;
        std::int32_t timeout = 0;
    };
    // Returns a copy taken under the lock, because the server thread appends while the test reads.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> held(mutex_);
        return calls_;
    }
    // Reports whether the name request got a reply, not merely that run() reached its loop.
    bool ready() {
        std::lock_guard<std::mutex> held(mutex_);
        return owned_;
    }

private:
    void run() {
        // The new context becomes this thread's default before anything is registered, so GDBus
        // dispatches the incoming Notify calls here and not on the test's main context.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        std::string error;
        GDBusConnection* bus = testing::connect_to(address_, &error);
        // Declares Notify's signature: app name, replaces id, icon, summary, body, actions, hints
        // and timeout in; one id out.
        static const char* xml =
            "<node><interface name='org.freedesktop.Notifications'>"
            "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
            "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
            "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
            "<arg type='u' direction='out'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // Only method_call is set; this interface has no properties to get or set.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                guint32 replaces = 0;
                gint32 timeout = 0;
                GVariantIter* actions = nullptr;
                GVariantIter* hints = nullptr;
                // The &s strings borrow from parameters, so they are copied into the Call before
                // the handler returns; actions and hints come out as iterators that must be freed.
                g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary,
                              &body, &actions, &hints, &timeout);
                auto* server = static_cast<FakeNotificationServer*>(self);
                {
                    std::lock_guard<std::mutex> held(server->mutex_);
                    // Under the mutex, because calls() reads the list from the test thread.
                    server->calls_.push_back({app, summary, body, replaces, timeout});
                }
                g_variant_iter_free(actions);
                g_variant_iter_free(hints);
                // Returning a value completes the invocation, so the caller's Notify call
                // finishes.
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
            },
            nullptr,
            nullptr,
            {}};
        if (bus != nullptr) {
            // this is passed as user data, and the handler casts it back to reach calls_.
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
            // A synchronous call waiting at most 10000 ms; a null result means no reply, and
            // owned_ stays false.
            GVariant* owned = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            std::lock_guard<std::mutex> held(mutex_);
            owned_ = owned != nullptr;
            if (owned) g_variant_unref(owned);
        }
        // loop_ is assigned before ready_ is published under the mutex, so once the constructor's
        // wait succeeds the destructor can see the loop and quit it.
        loop_ = g_main_loop_new(context, FALSE);
        {
            std::lock_guard<std::mutex> held(mutex_);
            ready_ = true;
        }
        ready_cv_.notify_all();
        // Serves Notify calls until the destructor quits the loop.
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // mutex_ guards ready_, owned_ and calls_; ready_cv_ signals the constructor once ready_ is
    // set.
    std::string address_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    bool owned_ = false;
    GMainLoop* loop_ = nullptr;
    std::vector<Call> calls_;
};

// The notifier asks and returns: it never waits for the service, and a warning nobody can
// show is simply not shown.
TEST(LinuxNotifier, ShowsANotificationThroughTheService) {
    // An empty error means the private bus started.
    testing::PrivateBus bus;
    ASSERT_EQ(bus.error(), "");
    {
        LinuxNotifier early(product.name, bus.address());
        EXPECT_TRUE(early.notify("Title", "Body"));  // no notification service on the bus
        LinuxNotifier unreachable(product.name, "unix:path=/nonexistent/bus");
        EXPECT_TRUE(unreachable.notify("a", "b"));
        // Runs while both notifiers still exist, before the block ends.
        testing::drain_main_context();
    }

    // The server starts only after the notifiers above, so they met a bus with no notification
    // service.
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.ready());
    LinuxNotifier notifier(product.name, bus.address());
    ASSERT_TRUE(notifier.notify("Ctrl+Alt+Space is taken", "Pick another talk key. ✓"));
    // Polls because notify returns before the call is delivered.
    ASSERT_TRUE(testing::wait_until([&] { return !server.calls().empty(); }));
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "Vellumtide Talk");
    EXPECT_EQ(calls[0].summary, "Ctrl+Alt+Space is taken");
    EXPECT_EQ(calls[0].body, "Pick another talk key. ✓");
    // A replaces id of 0 asks for a new notification, and a timeout of -1 leaves the expiry to the
    // server.
    EXPECT_EQ(calls[0].replaces, 0u);
    EXPECT_EQ(calls[0].timeout, -1);
}

// --- threads ---

TEST(SessionType, WaylandIsTheSessionTypeOrACompositorSocket) {
    // nullptr stands for an unset variable.
    struct Case {
        const char* session_type;
        const char* wayland_display;
        bool wayland;
    };
    // A session counts as Wayland when its type is "wayland" or when WAYLAND_DISPLAY is non-empty;
    // the ("x11", "") case shows that an empty display counts as unset.
    for (auto [session_type, wayland_display, wayland] : std::initializer_list<Case>{
             {"wayland", "wayland-0", true},
             {"wayland", nullptr, true},
             // XWayland under a compositor that does not set the session type.
             {nullptr, "wayland-0", true},
             // A compositor's socket is there, so this X server may well be its XWayland.
             {"x11", "wayland-1", true},
             {"x11", nullptr, false},
             {"x11", "", false},
             {"tty", nullptr, false},
             {nullptr, nullptr, false},
         }) {
        SCOPED_TRACE(::testing::Message() << (session_type ? session_type : "(unset)") << " / "
                                          << (wayland_display ? wayland_display : "(unset)"));
        // The function takes the raw C strings and must accept nullptr for either one.
        EXPECT_EQ(is_wayland_session(session_type, wayland_display), wayland);
    }
}

TEST(LinuxThreads, RunsTheBodyDetachedUnderItsName) {
    // The spawned thread is detached, so its name comes back through a promise instead of a join.
    LinuxThreads threads;
    std::promise<std::string> named;
    auto seen = named.get_future();
    // An over-long name is truncated rather than refused: this one keeps only its first 15
    // characters, "ducking-watchdo".
    ASSERT_TRUE(threads.spawn("ducking-watchdog-with-a-long-name", [&named] {
        // Zeroed and larger than the 16 bytes needed, so the name read back is always terminated.
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        named.set_value(name);
    }));
    // A thread that never runs fails the test after 30 s instead of hanging it.
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(seen.get(), "ducking-watchdo");  // the kernel keeps 15 bytes
}

}  // namespace
}  // namespace vt
