#include "platform/linux/linux_desktop.hpp"

#include <gio/gio.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/ascii.hpp"
#include "platform/files.hpp"
#include "platform/linux/gobject_helpers.hpp"
#include "platform/linux/linux_paths.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;

std::string error_text(GError* error) {
    return error != nullptr ? error->message : "unknown error";
}

// The blanks a desktop entry line may carry around its text, key and value; a line from a
// file written on another system can end in a carriage return.
constexpr std::string_view entry_blanks = " \t\r";

// Whether the [Desktop Entry] group switches the entry off.
bool switched_off(std::istream& entry) {
    bool in_main_group = false;
    std::string line;
    while (std::getline(entry, line)) {
        std::string_view text = trim_chars(line, entry_blanks);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            in_main_group = text == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = trim_chars(text.substr(0, equals), entry_blanks);
        std::string_view value = trim_chars(text.substr(equals + 1), entry_blanks);
        if (key == "Hidden" && value == "true") return true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
    }
    return false;
}

}  // namespace

std::optional<fs::path> running_executable() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
}

Result<std::string> desktop_exec_argument(std::string_view argument) {
    if (!g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr))
        return fail("the path is not valid UTF-8");
    // Quoting rules: inside double quotes, '"', '`', '$' and '\' take a backslash.
    std::string quoted;
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    // Then the value is a string: backslashes and control characters are escaped again,
    // and "%" would start a field code.
    std::string out = "\"";
    for (char c : quoted) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

Result<std::string> autostart_entry(const fs::path& executable, std::string_view app_name) {
    auto exec = desktop_exec_argument(executable.string());
    if (!exec) return fail(exec.error());
    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=" + std::string(app_name) + "\n";
    entry += "Exec=" + *exec + " --autostarted\n";
    entry += "Terminal=false\n";
    entry += "X-GNOME-Autostart-enabled=true\n";
    return entry;
}

std::optional<fs::path> autostart_entry_path(std::string_view identifier) {
    auto config = xdg_config_home();
    if (!config) return std::nullopt;
    return *config / "autostart" / (std::string(identifier) + ".desktop");
}

LinuxAutostart::LinuxAutostart(AppIdentity app, std::optional<fs::path> executable)
    : app_(std::move(app)), executable_(std::move(executable)) {}

Status LinuxAutostart::enable() {
    auto path = autostart_entry_path(app_.identifier);
    if (!path) return fail("no configuration folder (HOME is not set)");
    if (!executable_) return fail("the running program's path is unknown");
    auto entry = autostart_entry(*executable_, app_.name);
    if (!entry) return fail(entry.error());

    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error)
        return fail("could not create " + path->parent_path().string() + ": " + error.message());
    fs::path staged = *path;
    staged += ".tmp";
    // Made new, never written through whatever stands at the staged name, and on the disk
    // before and after it takes the entry's name, as every settings file is.
    if (auto written = replace_file_durably(*path, staged, *entry); !written) {
        fs::remove(staged, error);
        return fail(written.error());
    }
    return ok();
}

Status LinuxAutostart::disable() {
    auto path = autostart_entry_path(app_.identifier);
    if (!path) return fail("no configuration folder (HOME is not set)");
    std::error_code error;
    // A folder of that name is no entry, and is not ours to delete.
    if (fs::symlink_status(*path, error).type() == fs::file_type::directory) return ok();
    fs::remove(*path, error);  // false without error when there was none
    if (error) return fail("could not remove " + path->string() + ": " + error.message());
    return ok();
}

Result<bool> LinuxAutostart::is_enabled() {
    auto path = autostart_entry_path(app_.identifier);
    if (!path) return fail("no configuration folder (HOME is not set)");
    std::error_code error;
    auto status = fs::status(*path, error);
    if (status.type() == fs::file_type::not_found) return false;
    if (error) return fail("could not read " + path->string() + ": " + error.message());
    if (status.type() != fs::file_type::regular) return false;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return fail("could not read " + path->string());
    return !switched_off(in);
}

Status LinuxUrlOpener::open_url(std::string_view url) {
    std::string text(url);
    GError* raw_error = nullptr;
    gboolean opened = g_app_info_launch_default_for_uri(text.c_str(), nullptr, &raw_error);
    gobj::OwnedError error(raw_error);
    if (!opened) return fail("could not open the link: " + error_text(error.get()));
    return ok();
}

LinuxNotifier::LinuxNotifier(std::string app_name, std::string bus_address)
    : app_name_(std::move(app_name)),
      client_(std::move(bus_address),
              NotificationsClient::Handlers{
                  .action_invoked = [this](std::uint32_t id,
                                           std::string_view action) { on_action(id, action); },
                  .closed = [this](std::uint32_t id) { on_closed(id); },
              }) {}

Status LinuxNotifier::notify(std::string_view title, std::string_view body) {
    DesktopNotification notification;
    notification.app_name = app_name_;
    notification.summary = std::string(title);
    notification.body = std::string(body);
    notification.actions = {{"default", "Open"}};
    std::int32_t record = 0;
    {
        std::lock_guard<std::mutex> held(mutex_);
        // Counting down, and round again before the smallest: never 0, never positive.
        last_record_ =
            last_record_ == std::numeric_limits<std::int32_t>::min() ? -1 : last_record_ - 1;
        record = last_record_;
    }
    // Shown when the service answers; a warning the desktop cannot show is lost either way.
    client_.notify(notification, false, [this, record](Result<NotificationsClient::Sent> sent) {
        if (!sent || !sent->id) return;
        std::lock_guard<std::mutex> held(mutex_);
        records_[*sent->id] = record;
    });
    return ok();
}

void LinuxNotifier::set_action_listener(std::function<void(const NotificationAction&)> listener) {
    std::lock_guard<std::mutex> held(mutex_);
    listener_ = std::move(listener);
}

void LinuxNotifier::on_action(std::uint32_t id, std::string_view action) {
    std::function<void(const NotificationAction&)> listener;
    NotificationAction reported;
    {
        std::lock_guard<std::mutex> held(mutex_);
        auto it = records_.find(id);
        if (it == records_.end() || !listener_) return;
        listener = listener_;
        // A click on the notification itself is what the listener knows as a tap.
        reported.action = action == "default" ? std::string("tap") : std::string(action);
        reported.notification_id = it->second;
    }
    listener(reported);
}

void LinuxNotifier::on_closed(std::uint32_t id) {
    std::lock_guard<std::mutex> held(mutex_);
    records_.erase(id);
}

}  // namespace vt
