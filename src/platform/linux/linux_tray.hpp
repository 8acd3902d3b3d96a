// Linux adapter: the tray facility. Each icon gets a bus connection and well-known name of
// its own, a StatusNotifierItem (sni_item.hpp) and a com.canonical.dbusmenu menu
// (dbusmenu.hpp); whatever any thread changes is announced from the main GLib context.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/tray.hpp"

namespace vt {

// The tray operations may be called from any thread. Bus traffic (exporting objects,
// signals, method calls) runs on the main GLib context, and the handlers are called there.
class LinuxTray final : public TrayFacility {
public:
    // title: the items' Title, the program's name as the desktop lists it.
    // bus_address: a D-Bus address to connect to; empty means the user's session bus.
    explicit LinuxTray(std::string title, std::string bus_address = {});
    ~LinuxTray() override;
    LinuxTray(const LinuxTray&) = delete;
    LinuxTray& operator=(const LinuxTray&) = delete;

    [[nodiscard]] Status create_icon(const TrayIconSpec& spec, TrayHandlers handlers) override;
    bool has_icon(std::string_view id) override;
    [[nodiscard]] Status set_image(std::string_view id, const TrayPixels& image) override;
    [[nodiscard]] Status set_tooltip(std::string_view id, std::string_view tooltip) override;
    [[nodiscard]] Status set_menu(std::string_view id, const TrayMenu& menu) override;
    // True while a StatusNotifierWatcher has one of the icons: the watcher is the
    // notification area's registry, and without one no host ever shows an icon.
    bool host_present() override;

    // The well-known bus name the icon owns, "org.kde.StatusNotifierItem-<pid>-<n>";
    // empty for an unknown id.
    std::string bus_name(std::string_view id);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vt
