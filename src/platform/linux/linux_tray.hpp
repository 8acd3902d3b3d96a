// Linux adapter: the notification-area icon as a StatusNotifierItem with a
// com.canonical.dbusmenu menu, both exported over GDBus. Every icon has its own bus
// connection and well-known name, and registers with the StatusNotifierWatcher whenever
// one is (or later becomes) present on the bus.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray.hpp"

namespace vt {

// The tray operations may be called from any thread. Bus traffic (exporting objects,
// signals, method calls) runs on the main GLib context, and the handlers are called there.
class LinuxTray final : public TrayFacility {
public:
    // bus_address: a D-Bus address to connect to; empty means the user's session bus.
    explicit LinuxTray(std::string bus_address = {});
    ~LinuxTray() override;
    LinuxTray(const LinuxTray&) = delete;
    LinuxTray& operator=(const LinuxTray&) = delete;

    Status create_icon(const TrayIconSpec& spec, TrayHandlers handlers) override;
    bool has_icon(std::string_view id) override;
    Status set_image(std::string_view id, const TrayPixels& image) override;
    Status set_tooltip(std::string_view id, std::string_view tooltip) override;
    Status set_menu(std::string_view id, const TrayMenu& menu) override;

    // The well-known bus name the icon owns, "org.kde.StatusNotifierItem-<pid>-<n>";
    // empty for an unknown id.
    std::string bus_name(std::string_view id);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// --- translation to the dbusmenu vocabulary, exposed for tests ---

// "&" mnemonics become "_" mnemonics, "&&" a literal "&", a literal "_" is doubled; the
// tab-separated shortcut text is not part of the label.
std::string dbusmenu_label(std::string_view menu_text);

// The shortcut text after the tab as dbusmenu keys, for example "Ctrl+Alt+F10" gives
// {{"Control", "Alt", "F10"}}; empty when the text has no shortcut.
std::vector<std::vector<std::string>> dbusmenu_shortcut(std::string_view menu_text);

// Straight RGBA rows to the StatusNotifierItem pixmap bytes: ARGB32 in network byte
// order, that is A, R, G, B per pixel.
std::vector<unsigned char> argb_network_order(const TrayPixels& image);

}  // namespace vt
