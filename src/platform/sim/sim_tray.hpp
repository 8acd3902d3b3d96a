// Sim: tray icons as records; the test chooses menu items and clicks the icon.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/tray.hpp"

namespace vt::sim {

struct SimTrayIcon {
    TrayIconSpec state;  // current image, tooltip and menu
    TrayHandlers handlers;
    int image_sets = 0;
};

class SimTray final : public TrayFacility {
public:
    [[nodiscard]] Status create_icon(const TrayIconSpec& spec, TrayHandlers handlers) override;
    bool has_icon(std::string_view id) override;
    [[nodiscard]] Status set_image(std::string_view id, const TrayPixels& image) override;
    [[nodiscard]] Status set_tooltip(std::string_view id, std::string_view tooltip) override;
    [[nodiscard]] Status set_menu(std::string_view id, const TrayMenu& menu) override;
    bool host_present() override;

    // --- test side ---
    std::optional<SimTrayIcon> icon(std::string_view id);
    void choose(std::string_view id, std::string_view menu_id);
    void click(std::string_view id, TrayIconEvent event);

    bool fail_create = false;
    bool fail_updates = false;
    // Whether the desktop has a notification area that shows the icons.
    bool host = true;

private:
    std::mutex mutex_;
    std::map<std::string, SimTrayIcon, std::less<>> icons_;
};

}  // namespace vt::sim
